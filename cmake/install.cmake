# What `cmake --install` puts under the prefix: the three programs in bin/
# and, in a tree of shared libraries (QOR_SHARED_LIBS, the test tree), the
# libraries of ours they load, in a folder of the programs' own that no
# other program searches. The release tree links our libraries statically
# and installs programs alone.
include(GNUInstallDirs)
set(QOR_PRIVATE_LIBDIR "${CMAKE_INSTALL_LIBDIR}/quorrel")

# qor_install_programs(<program>...): called once every target is defined.
function(qor_install_programs)
  set(libraries "")
  foreach(program ${ARGN})
    install(TARGETS ${program} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  endforeach()
  # Our shared libraries they load, through any depth of links.
  qor_link_closure(reached ${ARGN})
  foreach(item ${reached})
    if(TARGET "${item}")
      get_target_property(imported "${item}" IMPORTED)
      get_target_property(type "${item}" TYPE)
      if(NOT imported AND type STREQUAL "SHARED_LIBRARY")
        list(APPEND libraries "${item}")
      endif()
    endif()
  endforeach()
  if(NOT libraries)
    return()
  endif()
  # Relative to the file itself, so that the tree installs under any
  # prefix (a package's staging folder, /usr, a scratch folder).
  file(RELATIVE_PATH to_libs "/${CMAKE_INSTALL_BINDIR}" "/${QOR_PRIVATE_LIBDIR}")
  set_target_properties(${ARGN} PROPERTIES INSTALL_RPATH "$ORIGIN/${to_libs}")
  set_target_properties(${libraries} PROPERTIES INSTALL_RPATH "$ORIGIN")
  install(TARGETS ${libraries} LIBRARY DESTINATION ${QOR_PRIVATE_LIBDIR} NAMELINK_SKIP)
endfunction()
