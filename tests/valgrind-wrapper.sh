#!/bin/sh
# Runs a program under memcheck: any error, or a leak that is definitely or
# indirectly lost, ends it with status 97, which no program documents.
exec valgrind -q --leak-check=full --errors-for-leak-kinds=definite,indirect \
    --show-leak-kinds=definite,indirect --error-exitcode=97 "$@"
