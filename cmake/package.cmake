# The Debian package: `cpack -G DEB` in the build folder (or the `package` target) makes
# <package_name>_<version>_<arch>.deb holding
#   /usr/bin/<program>                    the program
#   /usr/lib/<program>/libtamsic-webext.so the web-process extension
#   /usr/lib/<program>/app/, shell.json   the site (OBX_PACKAGE_SITE: a folder holding app/ and
#                                         shell.json; the demo site by default)
#   /usr/lib/<program>/bundle-type        "deb", which the updater reads to pick its install way
# Names, version and description come from config/build.json.
file(READ ${PROJECT_SOURCE_DIR}/config/build.json obx_pkg_cfg)
string(JSON obx_pkg_program GET "${obx_pkg_cfg}" program_name)
string(JSON obx_pkg_version GET "${obx_pkg_cfg}" shell_version)
# Debian ranks 1.0.0-rc.1 above 1.0.0 (it reads "rc.1" as a revision); "~" puts a pre-release
# below its release, as the updater's own version rule does.
string(REGEX REPLACE "^([0-9]+\\.[0-9]+\\.[0-9]+)-" "\\1~" obx_pkg_version "${obx_pkg_version}")
string(JSON obx_pkg_name GET "${obx_pkg_cfg}" package package_name)
string(JSON obx_pkg_description GET "${obx_pkg_cfg}" package description)
string(JSON obx_pkg_authors GET "${obx_pkg_cfg}" package authors)
string(JSON obx_pkg_product GET "${obx_pkg_cfg}" product_name)

set(OBX_PACKAGE_SITE ${PROJECT_SOURCE_DIR}/examples/demo
    CACHE PATH "Folder holding app/ and shell.json that the package installs")
if(obx_pkg_authors STREQUAL "")
  set(obx_pkg_authors "${obx_pkg_product} developers")
endif()
set(OBX_PACKAGE_MAINTAINER "${obx_pkg_authors}" CACHE STRING "Maintainer field of the package")

if(NOT EXISTS ${OBX_PACKAGE_SITE}/app/index.html OR NOT EXISTS ${OBX_PACKAGE_SITE}/shell.json)
  message(FATAL_ERROR "OBX_PACKAGE_SITE (${OBX_PACKAGE_SITE}) must hold app/index.html and shell.json")
endif()

set(obx_pkg_resources lib/${obx_pkg_program})
install(DIRECTORY ${OBX_PACKAGE_SITE}/app/ DESTINATION ${obx_pkg_resources}/app
        FILE_PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ
        DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
                              WORLD_READ WORLD_EXECUTE)
install(FILES ${OBX_PACKAGE_SITE}/shell.json DESTINATION ${obx_pkg_resources})
file(WRITE ${CMAKE_BINARY_DIR}/package/bundle-type "deb\n")
install(FILES ${CMAKE_BINARY_DIR}/package/bundle-type DESTINATION ${obx_pkg_resources})

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME ${obx_pkg_name})
set(CPACK_PACKAGE_VERSION ${obx_pkg_version})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${obx_pkg_description}")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_PACKAGE_DIRECTORY ${CMAKE_BINARY_DIR}/package)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${OBX_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SECTION web)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# Dependencies as dpkg-shlibdeps finds them for the program and the extension.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# gzip: quick to make, and every dpkg reads it.
set(CPACK_DEBIAN_COMPRESSION_TYPE gzip)
include(CPack)

execute_process(COMMAND dpkg --print-architecture OUTPUT_VARIABLE obx_pkg_arch
                OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE obx_pkg_arch_status)
if(obx_pkg_arch_status EQUAL 0)
  # Where `cpack` puts the package; the package tests read it.
  set(OBX_DEB_FILE ${CPACK_PACKAGE_DIRECTORY}/${obx_pkg_name}_${obx_pkg_version}_${obx_pkg_arch}.deb)
endif()
