#!/bin/sh
# Runs a program under memcheck: any error, or a leak that is definitely or
# indirectly lost, ends it with status 97, which no program documents. No
# gdbserver: its file in /tmp, named by the process id and left behind by a
# run that is killed, makes a later run with that id as another user print
# a "Permission denied" of its own on standard error.
exec valgrind -q --vgdb=no --leak-check=full --errors-for-leak-kinds=definite,indirect \
    --show-leak-kinds=definite,indirect --error-exitcode=97 "$@"
