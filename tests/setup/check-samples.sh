#!/usr/bin/env bash
# Checks the sample log lines of the documents against the code: every "[file.cpp:N] text"
# in README.md, docs/ and the manual names a line of that source file that writes that text,
# so that a reader who looks the location up finds the statement.
#
# usage: tests/setup/check-samples.sh [BUILD_DIR]   (the build directory is not used)
set -u

here=$(cd "$(dirname "$0")" && pwd)
top=$(cd "$here/../.." && pwd)
# shellcheck source-path=SCRIPTDIR
. "$top/tests/packaging/lib.sh"

docs=("$top/README.md" "$top/packaging/kwol_fsnotify.8")
[[ -d $top/docs ]] && while IFS= read -r -d '' f; do docs+=("$f"); done < <(find "$top/docs" -name '*.md' -print0)

seen=0
while IFS=$'\t' read -r doc file line text; do
  seen=$((seen + 1))
  src=$(cd "$top/src" && find . -path "./$file" -o -name "$(basename "$file")" | head -1)
  if [[ -z $src ]]; then
    fail "$(basename "$doc"): [$file:$line] names a source file" "no src/ file $file"
    continue
  fi
  # The statement may span lines: the text is looked for from the named line on, within the
  # statement's first three lines.
  # A change line is written through the action table, a registration line through the
  # vocabulary's names: its statement names the action or the text's name.
  case $text in
    创建文件) action=Action::Create ;;
    写入文件) action=Action::Write ;;
    删除文件) action=Action::Remove ;;
    删除监控) action=Action::RemoveWatch ;;
    重命名文件) action=Action::Rename ;;
    修改权限) action=Action::Chmod ;;
    添加监控) action=Action::AddWatch ;;
    监控) action=kWatchedText ;;
    监控失败) action=kWatchFailedText ;;
    *"(补报)") action=t.log ;;  # a late change: its text from the late table
    catch-up) action=kCatchUpText ;;
    *) action="\"$text : " ;;
  esac
  statement=$(sed -n "${line},$((line + 2))p" "$top/src/$src")
  if grep -qF -- "$action" <<<"$statement"; then
    pass "$(basename "$doc"): [$file:$line] $text"
  else
    fail "$(basename "$doc"): [$file:$line] writes \"$text\"" \
      "line $line of src/${src#./}: $(sed -n "${line}p" "$top/src/$src")"
  fi
done < <(for d in "${docs[@]}"; do
  # "[event_loop.cpp:66] 创建文件 :  path": the file, the line and the text up to " : ".
  grep -oP '\[[A-Za-z_/]+\.cpp:[0-9]+\] [^:]+? :' "$d" | sort -u |
    sed -E "s|^\[([^:]+):([0-9]+)\] (.*) :$|$d\t\1\t\2\t\3|"
done)
[[ $seen -gt 0 ]] || fail "the documents hold sample lines" "none found"
summary
[[ $failed -eq 0 ]]
