# Unity batches whose text is the same in every checkout. CMake's own batch
# includes each source by its absolute path, so a fresh clone elsewhere (as
# CI makes) gives every batch a different text, and the compiler cache has to
# run the preprocessor over each before it finds the object it already has:
# most of a warm build. Here each source is included by its path under the
# checkout, found through an -iquote of the checkout relative to the build
# folder (where the build runs its compiles), and __FILE__ is mapped back to
# that path.
#
# qor_unity_batches() runs once every target is defined: each target CMake
# would batch (UNITY_BUILD, which QOR_UNITY turns on for our own) gets one
# generated source in place of its C++ sources, and CMake's batching is
# turned off for it. A source is compiled alone, as CMake would, when it is
# marked SKIP_UNITY_BUILD_INCLUSION, is generated, or has compile settings of
# its own. The sources a program takes from the libraries it links
# (a GoogleTest group's members) join the program's batch after its own.

function(_qor_unity_collect dir out)
  get_property(targets DIRECTORY "${dir}" PROPERTY BUILDSYSTEM_TARGETS)
  get_property(subdirs DIRECTORY "${dir}" PROPERTY SUBDIRECTORIES)
  foreach(sub IN LISTS subdirs)
    _qor_unity_collect("${sub}" more)
    list(APPEND targets ${more})
  endforeach()
  set(${out} ${targets} PARENT_SCOPE)
endfunction()

# Whether <src> (absolute) of <target> may go into its batch.
function(_qor_unity_takes target src out)
  set(${out} FALSE PARENT_SCOPE)
  if(NOT src MATCHES "\\.(cpp|cc|cxx)$")
    return()
  endif()
  foreach(p SKIP_UNITY_BUILD_INCLUSION GENERATED HEADER_FILE_ONLY COMPILE_OPTIONS
            COMPILE_DEFINITIONS COMPILE_FLAGS INCLUDE_DIRECTORIES)
    get_source_file_property(v "${src}" TARGET_DIRECTORY ${target} ${p})
    if(v AND NOT v STREQUAL "NOTFOUND")
      return()
    endif()
  endforeach()
  set(${out} TRUE PARENT_SCOPE)
endfunction()

function(_qor_unity_batch target)
  get_target_property(type ${target} TYPE)
  if(NOT type MATCHES "^(STATIC_LIBRARY|SHARED_LIBRARY|MODULE_LIBRARY|OBJECT_LIBRARY|EXECUTABLE)$")
    return()
  endif()
  get_target_property(on ${target} UNITY_BUILD)
  get_target_property(imported ${target} IMPORTED)
  if(NOT on OR imported)
    return()
  endif()
  get_target_property(src_dir ${target} SOURCE_DIR)
  get_target_property(bin_dir ${target} BINARY_DIR)
  get_target_property(own ${target} SOURCES)
  set(sources)
  foreach(s IN LISTS own)
    if(NOT s MATCHES "\\$<")
      get_filename_component(a "${s}" ABSOLUTE BASE_DIR "${src_dir}")
      list(APPEND sources "${a}")
    endif()
  endforeach()
  get_target_property(links ${target} LINK_LIBRARIES)
  foreach(l IN LISTS links)
    if(TARGET "${l}")
      get_target_property(ltype "${l}" TYPE)
      if(ltype STREQUAL "INTERFACE_LIBRARY")
        get_target_property(more "${l}" INTERFACE_SOURCES)
        foreach(s IN LISTS more)
          if(s AND NOT s MATCHES "\\$<")
            list(APPEND sources "${s}")
          endif()
        endforeach()
      endif()
    endif()
  endforeach()
  list(REMOVE_DUPLICATES sources)

  set(text "/* written by cmake/unity.cmake */\n")
  set(taken)
  foreach(a IN LISTS sources)
    _qor_unity_takes(${target} "${a}" takes)
    if(NOT takes)
      continue()
    endif()
    file(RELATIVE_PATH rel "${PROJECT_SOURCE_DIR}" "${a}")
    if(rel MATCHES "^\\.\\./")
      continue()
    endif()
    string(APPEND text "\n#include \"${rel}\"\n")
    list(APPEND taken "${a}")
  endforeach()
  set_target_properties(${target} PROPERTIES UNITY_BUILD OFF)
  if(NOT taken)
    return()
  endif()

  set(unity "${bin_dir}/Unity/${target}.cxx")
  file(WRITE "${unity}.new" "${text}")
  file(COPY_FILE "${unity}.new" "${unity}" ONLY_IF_DIFFERENT)
  file(REMOVE "${unity}.new")
  set_source_files_properties(${taken} TARGET_DIRECTORY ${target} PROPERTIES HEADER_FILE_ONLY ON)
  # What the sources wait for before they compile (a generated table) the
  # batch waits for.
  set(depends)
  foreach(a IN LISTS taken)
    get_source_file_property(d "${a}" TARGET_DIRECTORY ${target} OBJECT_DEPENDS)
    if(d)
      list(APPEND depends ${d})
    endif()
  endforeach()
  file(RELATIVE_PATH root "${PROJECT_BINARY_DIR}" "${PROJECT_SOURCE_DIR}")
  string(REGEX REPLACE "/$" "" root "${root}")
  if(root STREQUAL "")
    set(root ".")
  endif()
  target_sources(${target} PRIVATE "${unity}")
  set_source_files_properties("${unity}" TARGET_DIRECTORY ${target} PROPERTIES
    COMPILE_OPTIONS "-iquote;${root};-fmacro-prefix-map=${root}/="
    OBJECT_DEPENDS "${depends}")
endfunction()

function(qor_unity_batches)
  _qor_unity_collect("${PROJECT_SOURCE_DIR}" targets)
  foreach(t IN LISTS targets)
    _qor_unity_batch(${t})
  endforeach()
endfunction()
