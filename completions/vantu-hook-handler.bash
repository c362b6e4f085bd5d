# bash completion for vantu-hook-handler                   -*- shell-script -*-
#
# Installed as <prefix>/share/bash-completion/completions/vantu-hook-handler,
# where bash-completion loads it the first time the command is completed; it
# can also be sourced on its own.
#
#   vantu-hook-handler [statusline | doctor | watch [--raw] | -h | --help | --version]
#
# Only the first argument means anything, and --raw after watch; other later
# ones are ignored.

_vantu_hook_handler()
{
    local cur=${COMP_WORDS[COMP_CWORD]}
    if ((COMP_CWORD == 1)); then
        COMPREPLY=($(compgen -W 'statusline doctor watch -h --help --version' -- "$cur"))
    elif ((COMP_CWORD == 2)) && [[ ${COMP_WORDS[1]} == watch ]]; then
        COMPREPLY=($(compgen -W '--raw' -- "$cur"))
    fi
} &&
    complete -F _vantu_hook_handler vantu-hook-handler

# ex: filetype=sh
