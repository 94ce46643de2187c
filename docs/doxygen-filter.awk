# Input filter of docs/Doxyfile: the headers explain themselves in plain // comments, which
# doxygen would skip. A comment block before the first declaration describes the file; every
# other one the declaration below it, or (at the end of a line) the member on that line. The
# characters doxygen reads as markup are escaped, so that the text shows as written.
function escape(text) {
    gsub(/\\/, "\\\\", text)
    gsub(/[<>@#%&$]/, "\\\\&", text)
    return text
}
BEGIN { in_file_comment = 1 }
# The file's opening comment (until its first line of code).
in_file_comment && /^\/\// {
    if (!file_started) { print "/// @file"; file_started = 1 }
    sub(/^\/\/ ?/, "")
    print "/// " escape($0)
    next
}
{ in_file_comment = 0 }
# A comment of its own line.
/^[ \t]*\/\// {
    match($0, /^[ \t]*\/\/ ?/)
    indent = substr($0, 1, RLENGTH)
    sub(/\/\/ ?$/, "", indent)
    print indent "/// " escape(substr($0, RLENGTH + 1))
    next
}
# A comment behind code documents the member on that line.
/[;{,] *\/\/ / && !/"[^"]*\/\/[^"]*"/ {
    i = index($0, "// ")
    print substr($0, 1, i - 1) "///< " escape(substr($0, i + 3))
    next
}
{ print }
