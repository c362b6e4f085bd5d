# fish completion for vantu-cli, installed in
# <prefix>/share/fish/vendor_completions.d:
#
#   vantu-cli [path] [-p|--provider name] [-m|--model name] [-h|--help] [--version]
#
# The word after -p or -m is always that option's value. The provider names
# are the examples of the usage text; any word is accepted. After -h, --help
# or --version vantu-cli looks at nothing more, so nothing is offered.

function __vantu_cli_stopped
    set -l words (commandline -opc)
    set -e words[1]
    while set -q words[1]
        switch $words[1]
            case -h --help --version
                return 0
            case -p --provider -m --model
                set -e words[1]
        end
        set -e words[1]
    end
    return 1
end

complete -c vantu-cli -f
complete -c vantu-cli -n 'not __vantu_cli_stopped' -s p -l provider -x -a 'claude gemini codex' -d 'LLM provider'
complete -c vantu-cli -n 'not __vantu_cli_stopped' -s m -l model -x -d 'Model to use'
complete -c vantu-cli -n 'not __vantu_cli_stopped' -s h -l help -d 'Show the help message'
complete -c vantu-cli -n 'not __vantu_cli_stopped' -l version -d 'Show the version'
complete -c vantu-cli -n 'not __vantu_cli_stopped' -a '(__fish_complete_directories (commandline -ct))'
