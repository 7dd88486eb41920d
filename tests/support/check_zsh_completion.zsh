#!/usr/bin/env zsh
# Completes command lines with doc/pelorin.zsh-completion as a user's zsh
# does (an interactive zsh on a pseudo-terminal, compinit, Tab) in a scratch
# directory of a few files, and compares what each line becomes.
#   check_zsh_completion.zsh doc/pelorin.zsh-completion
emulate -L zsh
zmodload zsh/zpty || exit 77
completion=${1:A}
work=$(mktemp -d) || exit 1
trap 'rm -rf $work' EXIT
mkdir -p $work/functions $work/files/sub
cp $completion $work/functions/_pelorin
cd $work/files
touch 'a b.ykc' c.dat note.txt

# What LINE becomes after one Tab: the completion system as compinit sets
# it up, and a key that prints the line and clears it.
complete_line() {
  zpty pelorin_zsh env -i HOME=$work TERM=dumb zsh -f -i
  zpty -w pelorin_zsh "PS1='> '; fpath=($work/functions \$fpath); autoload -Uz compinit; compinit -u -D"
  zpty -w pelorin_zsh "unsetopt beep; show() { zle -I; print -r -- \"LINE:[\$BUFFER]\"; BUFFER=; }; zle -N show; bindkey '^X' show"
  zpty -w pelorin_zsh "print RE''ADY"
  zpty -r pelorin_zsh seen '*READY*'
  zpty -n -w pelorin_zsh "$1"$'\t\x18'
  zpty -r pelorin_zsh seen '*LINE:\[*\]*'
  zpty -d pelorin_zsh
  print -r -- "${${seen##*LINE:\[}%%\]*}"
}

failures=0 lines=0
check() {
  (( lines++ ))
  local got=$(complete_line $1)
  if [[ $got != $2 ]]; then
    print -r -- "zsh completes '$1' to '$got', not '$2'"
    (( failures++ ))
  fi
}
check 'pelorin --to-st' 'pelorin --to-stdout '
check 'pelorin --to-sh' 'pelorin --to-shift-jis '
check 'pelorin -lv --js' 'pelorin -lv --json '
check 'pelorin a' 'pelorin a\ b.ykc '
check 'pelorin -o s' 'pelorin -o sub/'
check 'pelorin -o c' 'pelorin -o c'
check 'pelorin --create s' 'pelorin --create sub/'
check 'pelorin --create sub -o c' 'pelorin --create sub -o c.dat '
check 'pelorin -o sub --create sub --output c' 'pelorin -o sub --create sub --output c.dat '
check 'pelorin -i ' 'pelorin -i '
check 'pelorin --base c' 'pelorin --base c.dat '
check 'pelorin --gallery n' 'pelorin --gallery note.txt '
print "zsh completion: $failures of $lines lines differ"
(( failures == 0 ))
