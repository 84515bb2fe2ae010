#!/bin/sh
# Records the arguments it was started with: each argument after the first
# on its own line, written to the file named by the first argument and to
# standard output. The template tests run it through "%%Exec" and "$$Exec".
out=$1
shift
: > "$out"
for a in "$@"; do
  printf '%s\n' "$a" >> "$out"
  printf '%s\n' "$a"
done
