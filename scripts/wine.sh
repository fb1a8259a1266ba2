# Sourced by the checks that run Windows builds under wine: sets $wine to
# Debian's wine64 (or the first wine found), or ends the check with exit 2
# naming it ($1).
wine=""
for w in wine64 /usr/lib/wine/wine64 wine; do
  if command -v "$w" >/dev/null; then
    wine=$(command -v "$w")
    break
  fi
done
[[ -n $wine ]] || {
  echo "$1: no wine here (apt-get install wine64)" >&2
  exit 2
}
