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
  core/qor-async/tests/time_test.cpp
  core/qor-files/tests/trash_test.cpp
  core/qor-index/index/tests/photo_filter_test.cpp
  core/qor-index/index/tests/photo_rows_test.cpp
  core/qor-index/index/tests/preview_rows_test.cpp
  core/qor-index/index/tests/rows_tx_test.cpp
  core/qor-index/index/tests/small_tables_test.cpp
  core/qor-index/library/tests/details_test.cpp
  core/qor-index/library/tests/photos_test.cpp
  core/qor-index/library/tests/rollback_test.cpp
  core/qor-index/library/tests/totals_test.cpp
  core/qor-index/library/tests/viewer_cache_test.cpp
  core/qor-index/library/tests/viewer_catalogue_test.cpp
  core/qor-index/library/tests/viewer_kept_test.cpp
  core/qor-roles/usb/tests/pass_test.cpp
)
