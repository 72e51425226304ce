# Script mode: lists every built page file of PAGE_DIR in PAGE_DIR/page.qrc under the prefix /page.
file(GLOB_RECURSE files RELATIVE ${PAGE_DIR} ${PAGE_DIR}/*)
list(REMOVE_ITEM files page.qrc)
list(SORT files)
set(entries "")
foreach(file IN LISTS files)
  string(APPEND entries "    <file>${file}</file>\n")
endforeach()
file(WRITE ${PAGE_DIR}/page.qrc "<RCC>\n  <qresource prefix=\"/page\">\n${entries}  </qresource>\n</RCC>\n")
