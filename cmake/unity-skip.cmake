# Files compiled alone in a unity build (QOR_UNITY): each defines a name at
# file scope (in an anonymous namespace, a test fixture, a namespace alias
# or a using-directive) that another file of its target also defines, so
# the two cannot share one batch. Paths are relative to the project root.
# A new clash shows as a redefinition or an ambiguity in a Unity/*.cxx
# file. In a test file, put its anonymous namespace inside one named after
# the file (a test file compiled alone costs several times what it adds to
# a batch). In a library source, rename the name, or define what several
# sources share once in a private header of the library; name another
# namespace's members qualified rather than through a using-directive at
# namespace scope, which reaches every later file of the batch. List the
# file here only when none of these will do.
set(QOR_UNITY_SKIP
)
