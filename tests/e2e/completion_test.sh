#!/usr/bin/env bash
# qevtool's bash completion, run against the built qevtool's real --help:
#   completion_test.sh QEVTOOL COMPLETION_FILE
set -uo pipefail
qevtool=$1
. "$2"

failures=0
# complete "WORDS..." -> what the completion offers for the last word
complete_line() {
  read -ra COMP_WORDS <<<"$1"
  [[ $1 == *' ' ]] && COMP_WORDS+=("")
  COMP_WORDS[0]=$qevtool
  COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
  COMPREPLY=()
  _qevtool
  printf '%s\n' "${COMPREPLY[@]}" | sort | tr '\n' ' ' | sed 's/ $//'
}
# expect LINE EXACT|HAS WORDS
expect() {
  local got ok=1 w
  got=$(complete_line "$1")
  if [[ $2 == exact ]]; then
    [[ $got == "$3" ]] || ok=0
  else
    for w in $3; do [[ " $got " == *" $w "* ]] || ok=0; done
  fi
  if [[ $ok == 0 ]]; then
    echo "FAIL: '$1' offers '$got', expected $2 '$3'"
    failures=$((failures + 1))
  fi
}

expect "qevtool " exact "apply check create info"
expect "qevtool c" exact "check create"
expect "qevtool cr" exact "create"
expect "qevtool --" has "--help --version"
expect "qevtool create -" has "-d --description -f --force -h --help"
expect "qevtool create --f" exact "--force"
expect "qevtool info --json --r" exact "--records"
expect "qevtool apply -" has "-o --output -f --force"
expect "qevtool apply -o out.bin in" exact ""
expect "qevtool check target.bin " exact ""
[ $failures -eq 0 ] && echo "completion: all cases pass"
exit $((failures > 0))
