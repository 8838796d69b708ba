# `cmake --install <build> --prefix P` lays out an installation that runs with
# nothing of the build tree:
#
#   P/bin/                      the user tools, and the helper programs nxdevice
#                               starts or maps into devices (nxservices, peghelp):
#                               it looks for them beside itself
#   P/lib/nyxel/image/          the install image, libce.so included; nxdevice
#                               install takes it when no image is named
#   P/include/nyxel/            avapi.h, updengine.h and the CE layer's headers
#                               (P/include/nyxel/ce/*.h)
#   P/lib/pkgconfig/nyxel-avapi.pc, P/lib/cmake/NyxelAvapi/
#                               for front ends of their own (docs/install.md)
#   P/share/man/man1/, P/share/bash-completion/completions/
#
# The layout below P is fixed (no GNUInstallDirs): nxdevice finds the image
# as <its folder>/../lib/nyxel/image and the installed programs reach
# libce.so by an $ORIGIN-relative run path, so a moved prefix keeps working.

set(NX_INSTALL_IMAGE_DIR lib/nyxel/image)
set(NX_USER_TOOLS nxscan nxarc nxsig nxdevice nxupdate nxpack)
set(NX_HELPER_PROGRAMS nxservices peghelp)

foreach(tool ${NX_USER_TOOLS} ${NX_HELPER_PROGRAMS})
  # Only what links libce.so needs the run path; the rest get it harmlessly.
  set_target_properties(${tool} PROPERTIES INSTALL_RPATH "$ORIGIN/../${NX_INSTALL_IMAGE_DIR}")
  install(TARGETS ${tool} RUNTIME DESTINATION bin)
endforeach()

# The image as built. Its modules and programs find libce.so and each other
# beside themselves ($ORIGIN), but the build also gave them the build tree's
# image folder (the programs, scanner.exe and nxstartup.exe, are copies of
# build-tree executables): the installed copies keep $ORIGIN alone, so
# nothing of them reaches back into a build tree. The build path is longer
# than "$ORIGIN", so the entry is rewritten in place.
install(DIRECTORY ${NX_IMAGE_DIR}/ DESTINATION ${NX_INSTALL_IMAGE_DIR} USE_SOURCE_PERMISSIONS)
install(CODE "
  file(GLOB nx_image_elf \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${NX_INSTALL_IMAGE_DIR}/*.exe\"
                         \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${NX_INSTALL_IMAGE_DIR}/*.dll\")
  foreach(file \${nx_image_elf})
    file(RPATH_SET FILE \"\${file}\" NEW_RPATH \"\$ORIGIN\")
  endforeach()
")

install(FILES ${PROJECT_SOURCE_DIR}/include/nyxel/avapi.h ${PROJECT_SOURCE_DIR}/include/nyxel/updengine.h
        DESTINATION include/nyxel)
# A front end loads avapi.dll through the CE layer (ce::LoadLibraryW), so it
# builds against the layer's headers as well; they keep their "ce/..." names
# below include/nyxel so that nothing called ce/ lands in a shared include/.
install(DIRECTORY ${PROJECT_SOURCE_DIR}/ce/include/ce DESTINATION include/nyxel FILES_MATCHING PATTERN "*.h")

# pkg-config: written at install time, since the prefix is known only then
# (--prefix). Absolute paths, quoted so that a prefix with spaces survives
# pkg-config's own splitting of Cflags and Libs.
install(CODE "
  set(NX_PC_PREFIX \"\${CMAKE_INSTALL_PREFIX}\")
  set(NX_PC_VERSION \"${PROJECT_VERSION}\")
  set(nx_pc \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/lib/pkgconfig/nyxel-avapi.pc\")
  message(STATUS \"Installing: \${nx_pc}\")
  configure_file(\"${CMAKE_CURRENT_LIST_DIR}/install/nyxel-avapi.pc.in\" \"\${nx_pc}\" @ONLY)
  list(APPEND CMAKE_INSTALL_MANIFEST_FILES \"\${nx_pc}\")
")

# The CMake package finds its prefix from where it lies, so it is installed as is.
include(CMakePackageConfigHelpers)
write_basic_package_version_file(${CMAKE_BINARY_DIR}/NyxelAvapiConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMinorVersion)
install(FILES ${CMAKE_CURRENT_LIST_DIR}/install/NyxelAvapiConfig.cmake
              ${CMAKE_BINARY_DIR}/NyxelAvapiConfigVersion.cmake
        DESTINATION lib/cmake/NyxelAvapi)

file(GLOB NX_MAN_PAGES CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/docs/man/*.1)
install(FILES ${NX_MAN_PAGES} DESTINATION share/man/man1)
# bash-completion loads completions/<command> on first use of the command.
foreach(tool ${NX_USER_TOOLS})
  install(FILES ${PROJECT_SOURCE_DIR}/scripts/completion/${tool} DESTINATION share/bash-completion/completions)
endforeach()
