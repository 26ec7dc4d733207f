# A mix of the shell's common work: loops, arithmetic, tests, substitutions, functions, case,
# parameter operators, subshells and pipelines.
classify() {
    case $1 in
        *0) echo ten ;;
        *[13579]) echo odd ;;
        *) echo even ;;
    esac
}
i=0 odd=0 total=0
path=/usr/local/lib/some/file.tar.gz
while [ $i -lt ${1:-2200} ]; do
    i=$((i + 1))
    kind=$(classify $i)
    [ "$kind" = odd ] && odd=$((odd + 1))
    total=$((total + ${#kind}))
    base=${path##*/}
    stem=${base%%.*}
    dir=${path%/*}
    if [ $((i % 50)) -eq 0 ]; then
        n=$(echo "$stem $dir" | wc -w)
        (total=0; : $total)
    fi
done
echo $i $odd $total $stem $dir $n
