# fish completion for kevra
set -l commands put get status history qr mode update help --add-to-context-menu --remove-from-context-menu
set -l formats zip 7z 7zip tar tar.gzip tar.gz gzip gz tar.zst tar.zstd zstd

complete -c kevra -n "not __fish_seen_subcommand_from $commands" -a put -d 'upload a file, folder or piped data'
complete -c kevra -n "not __fish_seen_subcommand_from $commands" -a get -d 'download a share'
complete -c kevra -n "not __fish_seen_subcommand_from $commands" -a status -d 'show what the service reports'
complete -c kevra -n "not __fish_seen_subcommand_from $commands" -a history -d 'list the shares your uploads made'
complete -c kevra -n "not __fish_seen_subcommand_from $commands" -a qr -d 'draw a share URL as a QR code'
complete -c kevra -n "not __fish_seen_subcommand_from $commands" -a mode -d 'show or change the settings'
complete -c kevra -n "not __fish_seen_subcommand_from $commands" -a update -d 'update kevra'
complete -c kevra -n "not __fish_seen_subcommand_from $commands" -a help -d 'print the usage text'
complete -c kevra -n "not __fish_seen_subcommand_from $commands" -l add-to-context-menu -d 'add the right-click entry'
complete -c kevra -n "not __fish_seen_subcommand_from $commands" -l remove-from-context-menu -d 'remove the right-click entry'
complete -c kevra -n "not __fish_seen_subcommand_from $commands" -s V -l version -d 'print the version'
complete -c kevra -s h -l help -d 'print the usage text, or one command\'s options'

complete -c kevra -n "__fish_seen_subcommand_from put" -s f -l force -d 'send the whole file from byte 0'
complete -c kevra -n "__fish_seen_subcommand_from put" -s p -l password -r -d 'protect the upload with a password'
complete -c kevra -n "__fish_seen_subcommand_from put" -s e -l expiry -x -a '0 1 2 3 4 5 6 7' -d 'expiry policy'
complete -c kevra -n "__fish_seen_subcommand_from put get" -s v -l verbose -d 'a line for every packed or unpacked entry'
complete -c kevra -n "__fish_seen_subcommand_from put" -l qr -d 'draw the URL as a QR code'
complete -c kevra -n "__fish_seen_subcommand_from put" -l copy -d 'put the URL on the clipboard'
complete -c kevra -n "__fish_seen_subcommand_from put" -F
complete -c kevra -n "__fish_seen_subcommand_from get status" -s p -l password -r -d 'share password'
complete -c kevra -n "__fish_seen_subcommand_from get" -s o -l output -r -F -d 'save under this name, - for standard output'
complete -c kevra -n "__fish_seen_subcommand_from get" -s C -l directory -x -a '(__fish_complete_directories)' -d 'save and unpack in this folder'

complete -c kevra -n "__fish_seen_subcommand_from mode; and not __fish_seen_subcommand_from get put hashcheck archive service" -x -a 'get put hashcheck archive service'
complete -c kevra -n "__fish_seen_subcommand_from mode; and __fish_seen_subcommand_from get put" -x -a 'wget curl'
complete -c kevra -n "__fish_seen_subcommand_from mode; and __fish_seen_subcommand_from hashcheck" -x -a 'on off'
complete -c kevra -n "__fish_seen_subcommand_from mode; and __fish_seen_subcommand_from archive" -x -a "$formats"
complete -c kevra -n "__fish_seen_subcommand_from mode; and __fish_seen_subcommand_from service" -x -a 'default'

# The slugs and URLs of the shares made lately, newest first.
complete -c kevra -n "__fish_seen_subcommand_from get status qr" -f -k -a "(kevra history --complete 2>/dev/null)" -d 'a recent share'
complete -c kevra -n "__fish_seen_subcommand_from history" -s n -x -d 'only the newest N'
complete -c kevra -n "__fish_seen_subcommand_from history" -l check -d 'ask the service about each share'
complete -c kevra -n "__fish_seen_subcommand_from history" -l forget -x -k -a "(kevra history --complete 2>/dev/null)" -d 'drop a share from the record'
complete -c kevra -n "__fish_seen_subcommand_from history" -l clear -d 'empty the record'
complete -c kevra -n "__fish_seen_subcommand_from put get status" -s q -l quiet -d 'only the result and failures'
complete -c kevra -n "__fish_seen_subcommand_from put get status history" -l json -d 'one JSON document on standard output'
