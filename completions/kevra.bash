# bash completion for kevra
_kevra() {
    local cur prev words cword
    cur="${COMP_WORDS[COMP_CWORD]}"
    prev="${COMP_WORDS[COMP_CWORD-1]}"
    local commands="put get status mode update help --add-to-context-menu --remove-from-context-menu"
    local formats="zip 7z 7zip tar tar.gzip tar.gz gzip gz tar.zst tar.zstd zstd"

    if [ "$COMP_CWORD" -eq 1 ]; then
        COMPREPLY=($(compgen -W "$commands" -- "$cur"))
        COMPREPLY+=($(compgen -f -- "$cur"))
        return
    fi
    case "${COMP_WORDS[1]}" in
        put)
            case "$prev" in
                -p|--password) return ;;
                -e|--expiry) COMPREPLY=($(compgen -W "0 1 2 3 4 5 6 7" -- "$cur")); return ;;
            esac
            if [[ "$cur" == -* ]]; then
                COMPREPLY=($(compgen -W "-f --force -p --password -e --expiry" -- "$cur"))
            else
                COMPREPLY=($(compgen -f -- "$cur"))
            fi
            ;;
        get|status)
            case "$prev" in -p|--password) return ;; esac
            COMPREPLY=($(compgen -W "-p --password" -- "$cur"))
            ;;
        mode)
            case "$COMP_CWORD" in
                2) COMPREPLY=($(compgen -W "get put hashcheck archive" -- "$cur")) ;;
                3)
                    case "$prev" in
                        get|put) COMPREPLY=($(compgen -W "wget curl" -- "$cur")) ;;
                        hashcheck) COMPREPLY=($(compgen -W "on off" -- "$cur")) ;;
                        archive) COMPREPLY=($(compgen -W "$formats" -- "$cur")) ;;
                    esac
                    ;;
            esac
            ;;
    esac
}
complete -F _kevra kevra
