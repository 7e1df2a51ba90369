#!/usr/bin/env bash
# Every Orvix_* function that the built shared library exports has a man page in section 3:
# a page of its own or a ".so" link to the page that describes it along with others, whose
# NAME line lists it (so that whatis and apropos find it). The pages of the tools exist too.
# Usage: man_test.sh BUILD_DIR SHARED_LIBRARY
set -u
build=$1
lib=$2
fail=0
man=$build/man

if [ ! -d "$man/man3" ]; then
  echo "FAIL: no man pages in $man (was scdoc missing when the build was configured?)"
  exit 1
fi

# name_line PAGE.gz: the line after ".SH NAME" (scdoc puts one .P between them).
name_line() {
  zcat "$1" | sed -n '/^\.SH NAME/,/^\.SH /p' | grep -v '^\.' | head -n 1
}

# Function names without their symbol version (Orvix_Init@@ORVIX_1.0).
symbols=$(nm -D --defined-only "$lib" | awk '$2 == "T" && $3 ~ /^Orvix_/ { sub(/@.*/, "", $3); print $3 }' \
  | sort -u)
[ -n "$symbols" ] || { echo "FAIL: nm found no Orvix_ functions in $lib"; exit 1; }
count=0
for sym in $symbols; do
  count=$((count + 1))
  page=$man/man3/$sym.3.gz
  if [ ! -f "$page" ]; then
    echo "FAIL: $sym has no man page ($page)"
    fail=1
    continue
  fi
  target=$page
  link=$(zcat "$page" | sed -n 's/^\.so //p')
  if [ -n "$link" ]; then
    target=$man/$link.gz
    [ -f "$target" ] || { echo "FAIL: $sym.3 points to $link, which was not built"; fail=1; continue; }
  fi
  if ! name_line "$target" | tr ',' '\n' | sed 's/ - .*//; s/^ *//; s/ *$//' | grep -qx "$sym"; then
    echo "FAIL: the NAME line of $(basename "$target") does not list $sym"
    fail=1
  fi
done

for tool in orvix-devsim orvix-host orvix-gateway; do
  [ -f "$man/man1/$tool.1.gz" ] || { echo "FAIL: no man page $tool(1)"; fail=1; }
done

[ "$fail" -eq 0 ] || exit 1
echo "all $count exported Orvix_ functions have a man page"
