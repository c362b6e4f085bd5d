# bash completion for vantu-hook-handler                   -*- shell-script -*-
#
# Installed as <prefix>/share/bash-completion/completions/vantu-hook-handler,
# where bash-completion loads it the first time the command is completed; it
# can also be sourced on its own.
#
#   vantu-hook-handler [statusline | doctor | -h | --help | --version]
#
# Only the first argument means anything; later ones are ignored.

_vantu_hook_handler()
{
    local cur=${COMP_WORDS[COMP_CWORD]}
    if ((COMP_CWORD == 1)); then
        COMPREPLY=($(compgen -W 'statusline doctor -h --help --version' -- "$cur"))
    fi
} &&
    complete -F _vantu_hook_handler vantu-hook-handler

# ex: filetype=sh
