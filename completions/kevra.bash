# bash completion for kevra
_kevra_words() {
    local IFS=$' \t\n'
    COMPREPLY+=($(compgen -W "$1" -- "$cur"))
}

# File and folder names, one per line so that names with spaces stay whole;
# "filenames" makes bash quote them and add "/" to folders, so that a tab
# goes on into the folder.
_kevra_files() {
    compopt -o filenames 2>/dev/null
    local IFS=$'\n'
    COMPREPLY+=($(compgen -f -- "$cur"))
}

# The slugs and URLs of the shares made lately, newest first, from the
# record kevra keeps of them.
_kevra_recent_shares() {
    local kevra="${COMP_WORDS[0]}"
    [[ "$kevra" == "~/"* ]] && kevra="$HOME/${kevra#\~/}"
    local IFS=$'\n'
    compopt -o nosort 2>/dev/null
    COMPREPLY+=($(compgen -W "$("$kevra" history --complete 2>/dev/null)" -- "$cur"))
}

_kevra() {
    local cur="${COMP_WORDS[COMP_CWORD]}"
    local prev="${COMP_WORDS[COMP_CWORD-1]}"
    local commands="put get status history qr mode update help --add-to-context-menu --remove-from-context-menu --help --version"
    local formats="zip 7z 7zip tar tar.gzip tar.gz gzip gz tar.zst tar.zstd zstd"
    COMPREPLY=()

    if [ "$COMP_CWORD" -eq 1 ]; then
        _kevra_words "$commands"
        [[ "$cur" == -* ]] || _kevra_files
        return
    fi
    case "${COMP_WORDS[1]}" in
        put)
            case "$prev" in
                -p|--password) return ;;
                -e|--expiry) _kevra_words "0 1 2 3 4 5 6 7"; return ;;
            esac
            if [[ "$cur" == -* ]]; then
                _kevra_words "-f --force -p --password -e --expiry -v --verbose --qr --copy -q --quiet --json --help"
            else
                _kevra_files
            fi
            ;;
        get)
            case "$prev" in
                -p|--password) return ;;
                -o|--output) _kevra_files; return ;;
                -C|--directory) COMPREPLY=($(compgen -d -- "$cur")); return ;;
            esac
            if [[ "$cur" == -* ]]; then _kevra_words "-p --password -v --verbose -o --output -C --directory -q --quiet --json --help"; else _kevra_recent_shares; fi
            ;;
        status)
            case "$prev" in -p|--password) return ;; esac
            if [[ "$cur" == -* ]]; then _kevra_words "-p --password -q --quiet --json --help"; else _kevra_recent_shares; fi
            ;;
        qr) _kevra_recent_shares ;;
        history)
            case "$prev" in
                -n) return ;;
                --forget) _kevra_recent_shares; return ;;
            esac
            _kevra_words "-n --check --forget --clear --json --help"
            ;;
        mode)
            case "$COMP_CWORD" in
                2) _kevra_words "get put hashcheck archive service --help" ;;
                3)
                    case "$prev" in
                        get|put) _kevra_words "wget curl" ;;
                        hashcheck) _kevra_words "on off" ;;
                        archive) _kevra_words "$formats" ;;
                        service) _kevra_words "default https://" ;;
                    esac
                    ;;
            esac
            ;;
    esac
}
complete -F _kevra kevra
