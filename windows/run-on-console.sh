#!/usr/bin/env bash
# Runs a command with a pseudo-terminal as its standard input, so that wine gives the Windows
# process a console, while its output goes to this script's standard output undecorated.
# Exits with the command's status.
set -euo pipefail
command=$(printf '%q ' "$@")
exec script --quiet --return --command "$command 1>&3 2>&3" /dev/null 3>&1 </dev/null
