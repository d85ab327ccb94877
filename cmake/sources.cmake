# The one list of the program's sources besides the entry (src/main.cpp), shared by the
# program, the tests and the fuzz build. Paths are absolute, so any project can include it.
set(ROWPEEK_CORE_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/../src/batch_show.cpp
  ${CMAKE_CURRENT_LIST_DIR}/../src/console.cpp
  ${CMAKE_CURRENT_LIST_DIR}/../src/csv_records.cpp
  ${CMAKE_CURRENT_LIST_DIR}/../src/encoding_guess.cpp
  ${CMAKE_CURRENT_LIST_DIR}/../src/kernels.cpp
  ${CMAKE_CURRENT_LIST_DIR}/../src/kernels_plain.cpp
  ${CMAKE_CURRENT_LIST_DIR}/../src/kernels_x86.cpp
  ${CMAKE_CURRENT_LIST_DIR}/../src/look_ahead.cpp
  ${CMAKE_CURRENT_LIST_DIR}/../src/search.cpp
  ${CMAKE_CURRENT_LIST_DIR}/../src/unicode_tables.cpp)
