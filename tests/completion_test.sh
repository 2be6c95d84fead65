#!/usr/bin/env bash
# The bash completion of orvadevicedb, driven as bash drives it (COMP_WORDS,
# COMP_CWORD, COMP_LINE, COMP_POINT), on a database that holds hostile ids:
# nothing of an id may run or be expanded, and every offered word, put on
# the command line as readline puts it, must mean exactly one stored id.
#
# usage: completion_test.sh TOOL COMPLETION_FILE
set -u
tool=$1
completion=$2

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
mkdir "$scratch/bin" "$scratch/root" "$scratch/cwd"
ln -s "$tool" "$scratch/bin/orvadevicedb"
export PATH="$scratch/bin:$PATH"
export ORVA_PREFERENCE_ROOT="$scratch/root"
account=$(id -un)
cd "$scratch/cwd" || exit 1
COMP_WORDBREAKS=$' \t\n"\'><=;|&(:'

failures=0
fail() {
    printf 'FAIL: %s\n' "$*" >&2
    failures=$((failures + 1))
}

ids=(
    '$(touch pwned-1)'
    '`touch pwned-2`'
    '$HOME'
    '${PATH}'
    "\$'x'"
    '*'
    '?'
    '~root'
    '{a,b}'
    'a b'
    $'tab\there'
    $'new\nline'
    $'esc\e[31mred'
    "it's"
    'say "hi"'
    'back\slash'
    'a=b'
    'c:d'
    '!!'
    'semi;colon; touch pwned-3'
    'plain'
    'plainer'
    '-dash'
    '--dash-dash'
    'é-unicode'
)

orvadevicedb setup "$account" || { echo "setup failed" >&2; exit 1; }
for id in "${ids[@]}"; do
    orvadevicedb add -- "$account" "$id" name device || fail "cannot add id $(printf %q "$id")"
done

# shellcheck source=/dev/null
source "$completion"

# complete LINE WORD...: runs the completion with the cursor at the end of
# LINE, whose words (as bash splits them) are WORD...
complete_words() {
    local line=$1
    shift
    COMP_WORDS=("$@")
    COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
    COMP_LINE=$line
    COMP_POINT=${#line}
    COMPREPLY=()
    _orvadevicedb orvadevicedb "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD - 1]}"
}

# expect_ids CASE PREFIX CLOSER ID...: every reply, written after PREFIX
# (the text readline keeps) and followed by CLOSER (the quote readline
# closes), must be read by the shell as one word that is one of the IDs,
# and every ID must be offered once.
expect_ids() {
    local name=$1 prefix=$2 closer=$3 reply got
    shift 3
    local -a want=("$@") seen=()
    for reply in "${COMPREPLY[@]}"; do
        got=$(cd "$scratch/cwd" && set -f && eval "w=($prefix$reply$closer)" && [ ${#w[@]} -eq 1 ] &&
            printf '%s\0' "${w[0]}" | od -An -c)
        seen+=("$got")
    done
    local expected=() id
    for id in "${want[@]}"; do expected+=("$(printf '%s\0' "$id" | od -An -c)"); done
    local sorted_seen sorted_expected
    sorted_seen=$(printf '%s\n' "${seen[@]}" | LC_ALL=C sort)
    sorted_expected=$(printf '%s\n' "${expected[@]}" | LC_ALL=C sort)
    if [[ $sorted_seen != "$sorted_expected" ]]; then
        fail "$name: offered $(printf '[%q] ' "${COMPREPLY[@]}")"
        printf '  meaning:\n%s\n  wanted:\n%s\n' "$sorted_seen" "$sorted_expected" >&2
    fi
}

# expect_replies CASE REPLY...: the exact words offered.
expect_replies() {
    local name=$1
    shift
    local got want
    got=$(printf '%q\n' "${COMPREPLY[@]}" | LC_ALL=C sort)
    want=$(printf '%q\n' "$@" | LC_ALL=C sort)
    [[ $got == "$want" ]] || fail "$name: offered $(printf '[%q] ' "${COMPREPLY[@]}"), wanted $(printf '[%q] ' "$@")"
}

not_dashed=()
for id in "${ids[@]}"; do [[ $id == -* ]] || not_dashed+=("$id"); done

complete_words "orvadevicedb get $account " orvadevicedb get "$account" ""
expect_ids "every id but the dashed ones, unquoted" "" "" "${not_dashed[@]}"

complete_words "orvadevicedb remove $account -- " orvadevicedb remove "$account" -- ""
expect_ids "after --, every id" "" "" "${ids[@]}"

complete_words "orvadevicedb update -- $account " orvadevicedb update -- "$account" ""
expect_ids "-- before the account, every id" "" "" "${ids[@]}"

complete_words "orvadevicedb get $account -- -" orvadevicedb get "$account" -- -
expect_ids "after --, a dash prefix" "" "" -dash --dash-dash

complete_words "orvadevicedb get $account pla" orvadevicedb get "$account" pla
expect_replies "a plain prefix" plain plainer

complete_words "orvadevicedb get $account a\\ " orvadevicedb get "$account" 'a\ '
expect_replies "an escaped space" 'a\ b'

complete_words "orvadevicedb get $account 'a" orvadevicedb get "$account" "'a"
expect_replies "inside single quotes" 'a b' 'a=b'
expect_ids "inside single quotes" "'" "'" 'a b' 'a=b'

complete_words "orvadevicedb get $account 'it" orvadevicedb get "$account" "'it"
expect_ids "a quote inside single quotes" "'" "'" "it's"

complete_words "orvadevicedb get $account \"\$" orvadevicedb get "$account" '"$'
expect_ids "inside double quotes" '"' '"' '$(touch pwned-1)' '$HOME' '${PATH}' "\$'x'"

complete_words "orvadevicedb get $account \"!" orvadevicedb get "$account" '"!'
expect_replies "a history expansion inside double quotes is not offered"

complete_words "orvadevicedb get $account \$'new\\n" orvadevicedb get "$account" "\$'new\\n"
expect_ids "inside \$'...'" "\$'" "'" $'new\nline'

complete_words "orvadevicedb get $account \$'" orvadevicedb get "$account" "\$'"
expect_ids "every id inside \$'...'" "\$'" "'" "${not_dashed[@]}"

complete_words "orvadevicedb get $account a=" orvadevicedb get "$account" a = ""
expect_replies "after a word break (=)" b
expect_ids "after a word break (=)" "a=" "" a=b

complete_words "orvadevicedb get $account c:" orvadevicedb get "$account" c : ""
expect_ids "after a word break (:)" "c:" "" c:d

complete_words "orvadevicedb get $account *" orvadevicedb get "$account" '*'
expect_ids "a glob is a plain prefix" "" "" '*'

complete_words "orvadevicedb get $account \\\$" orvadevicedb get "$account" '\$'
expect_ids "an escaped dollar" "" "" '$(touch pwned-1)' '$HOME' '${PATH}' "\$'x'"

complete_words "orvadevicedb get $account \\\$\\(" orvadevicedb get "$account" '\$\('
expect_replies "a command substitution offered escaped" '\$\(touch\ pwned-1\)'

complete_words "orvadevicedb get $account '\$(" orvadevicedb get "$account" "'\$("
expect_replies "a command substitution inside single quotes" '$(touch pwned-1)'
expect_ids "a command substitution inside single quotes" "'" "'" '$(touch pwned-1)'

complete_words "orvadevicedb ch" orvadevicedb ch
expect_replies "a command" check

complete_words "orvadevicedb get $account --" orvadevicedb get "$account" --
expect_replies "an option" --pretty --help --version --

complete_words "orvadevicedb rec" orvadevicedb rec
expect_replies "the command recover" recover

complete_words "orvadevicedb recover $account --" orvadevicedb recover "$account" --
expect_replies "recover's options" --pretty --no-keep --help --version --

complete_words "orvadevicedb recover $account " orvadevicedb recover "$account" ""
expect_replies "recover takes nothing after the account"

complete_words "orvadevicedb update $account plain n d --mtime " orvadevicedb update "$account" plain n d --mtime ""
expect_replies "after --mtime nothing"

complete_words "orvadevicedb get no-such-account-orva " orvadevicedb get no-such-account-orva ""
expect_replies "an unknown account"

complete_words "orvadevicedb get ${account:0:2}" orvadevicedb get "${account:0:2}"
printf '%s\n' "${COMPREPLY[@]}" | grep -qx -- "$account" || fail "account names: $account not offered"

for canary in pwned-1 pwned-2 pwned-3; do
    [[ -e $scratch/cwd/$canary ]] && fail "an id ran as code: $canary exists"
done
if (( failures > 0 )); then
    echo "$failures failure(s)" >&2
    exit 1
fi
echo "completion: all cases passed"
