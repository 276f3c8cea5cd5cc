# Sourced by the bench scripts: writes one section of a results file.
#   replace_section RESULTS SECTION
# SECTION's first line is its title ("## Name"). A section of that title in RESULTS is taken out
# (up to the next "## " title) and SECTION appended at the end; a missing RESULTS is created.
# Prints SECTION too.
replace_section() {
    local results=$1 section=$2
    local title=${section%%$'\n'*}
    local kept=""
    # $(...) drops the trailing blank lines, so the new section follows one blank line.
    [ -f "$results" ] &&
        kept=$(awk -v title="$title" '$0 == title {skip = 1; next} /^## / {skip = 0} !skip' \
            "$results")
    if [ -n "$kept" ]; then
        printf '%s\n\n%s\n' "$kept" "$section" >"$results"
    else
        printf '%s\n' "$section" >"$results"
    fi
    printf '%s\n' "$section"
    echo "wrote $results" >&2
}
