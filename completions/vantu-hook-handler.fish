# fish completion for vantu-hook-handler, installed in
# <prefix>/share/fish/vendor_completions.d:
#
#   vantu-hook-handler [statusline | doctor | watch [--raw] | -h | --help | --version]
#
# Only the first argument means anything, and --raw after watch; other later
# ones are ignored.

complete -c vantu-hook-handler -f
complete -c vantu-hook-handler -n 'test (count (commandline -opc)) -eq 1' -a statusline -d 'Status-line mode, as the agent CLI runs it'
complete -c vantu-hook-handler -n 'test (count (commandline -opc)) -eq 1' -a doctor -d 'Check the set-up and report what stops events'
complete -c vantu-hook-handler -n 'test (count (commandline -opc)) -eq 1' -a watch -d 'Show every hook event the application receives'
complete -c vantu-hook-handler -n 'test (count (commandline -opc)) -eq 2; and test (commandline -opc)[2] = watch' -l raw -d 'Show the bytes as received'
complete -c vantu-hook-handler -n 'test (count (commandline -opc)) -eq 1' -s h -l help -d 'Show the help message'
complete -c vantu-hook-handler -n 'test (count (commandline -opc)) -eq 1' -l version -d 'Show the version'
