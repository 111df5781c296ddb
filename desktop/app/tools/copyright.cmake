# Writes the installed copyright file: its head, then the list of the free
# software the programs carry, as About shows it, but with each full text
# of the Apache License 2.0 replaced by where Debian keeps it: a package's
# copyright file names the licences of /usr/share/common-licenses instead
# of repeating them.
#   cmake -D HEAD=<file> -D LIST=<file> -D OUT=<file> -P copyright.cmake
cmake_minimum_required(VERSION 3.25)
file(READ "${HEAD}" head)
file(READ "${LIST}" rest)
set(title "Apache License")
set(terms "TERMS AND CONDITIONS FOR USE, REPRODUCTION, AND DISTRIBUTION")
set(end "END OF TERMS AND CONDITIONS")
set(pointer "On Debian systems the full text of the Apache License, Version 2.0 is in\n/usr/share/common-licenses/Apache-2.0.")
set(text "")
while(TRUE)
  string(FIND "${rest}" "${terms}" at)
  if(at EQUAL -1)
    break()
  endif()
  string(SUBSTRING "${rest}" 0 ${at} before)
  string(FIND "${before}" "${title}" from REVERSE)
  string(SUBSTRING "${rest}" ${at} -1 after)
  string(FIND "${after}" "${end}" to)
  if(from EQUAL -1 OR to EQUAL -1)
    message(FATAL_ERROR "${LIST}: an Apache License text without its title or its end")
  endif()
  string(SUBSTRING "${rest}" 0 ${from} kept)
  string(APPEND text "${kept}${pointer}")
  string(LENGTH "${end}" end_length)
  math(EXPR past "${to} + ${end_length}")
  string(SUBSTRING "${after}" ${past} -1 rest)
endwhile()
file(WRITE "${OUT}" "${head}${text}${rest}")
