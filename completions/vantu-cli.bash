# bash completion for vantu-cli                            -*- shell-script -*-
#
# Installed as <prefix>/share/bash-completion/completions/vantu-cli, where
# bash-completion loads it the first time vantu-cli is completed; it can also
# be sourced on its own.
#
#   vantu-cli [path] [-p|--provider name] [-m|--model name] [-h|--help] [--version]
#
# The provider names are the examples of the usage text; any word is accepted.

_vantu_cli()
{
    local cur words cword
    if declare -F _init_completion >/dev/null; then
        local prev split
        _init_completion -n := || return
    else
        cur=${COMP_WORDS[COMP_CWORD]}
        words=("${COMP_WORDS[@]}")
        cword=$COMP_CWORD
    fi

    # Walk the words before the cursor as vantu-cli reads them: the word after
    # -p or -m is always its value, whatever it looks like.
    local i=1 value_of= have_path=
    while ((i < cword)); do
        case ${words[i]} in
            -h | --help | --version)
                return # vantu-cli stops here and prints its usage or version
                ;;
            -p | --provider | -m | --model)
                if ((i + 1 == cword)); then
                    value_of=${words[i]}
                fi
                ((i += 2))
                continue
                ;;
            -*) ;;
            *) have_path=1 ;;
        esac
        ((i++))
    done

    case $value_of in
        -p | --provider)
            COMPREPLY=($(compgen -W 'claude gemini codex' -- "$cur"))
            return
            ;;
        -m | --model)
            return # any model name
            ;;
    esac

    if [[ $cur == -* || $have_path ]]; then
        COMPREPLY=($(compgen -W '-p --provider -m --model -h --help --version' -- "$cur"))
        return
    fi

    if declare -F _filedir >/dev/null; then
        _filedir -d
    else
        compopt -o filenames 2>/dev/null
        local IFS=$'\n'
        COMPREPLY=($(compgen -d -- "$cur"))
    fi
} &&
    complete -F _vantu_cli vantu-cli

# ex: filetype=sh
