# Removes what the last `cmake --install` of this build tree installed, as
# listed in install_manifest.txt, then the folders that removing it left
# empty, up to the prefix's own top folders (bin/, lib/, share/, ...), which
# it leaves in place.
#
# Run by the uninstall target: cmake -DBUILD_DIR=<build tree> -P uninstall.cmake
cmake_minimum_required(VERSION 3.16)
set(manifest "${BUILD_DIR}/install_manifest.txt")
set(location "${BUILD_DIR}/install-location.txt")
if(NOT EXISTS "${manifest}" OR NOT EXISTS "${location}")
    message(FATAL_ERROR "uninstall: nothing was installed from ${BUILD_DIR} (no install_manifest.txt)")
endif()
file(STRINGS "${location}" destdir REGEX "^DESTDIR=")
file(STRINGS "${location}" prefix REGEX "^prefix=")
string(REGEX REPLACE "^DESTDIR=" "" destdir "${destdir}")
string(REGEX REPLACE "^prefix=" "" prefix "${prefix}")
# A staged tree is a package's to install and remove; its files under DESTDIR
# are removed with the staging folder, and the manifest does not tell which
# prefix a package put them in.
if(destdir)
    # NOTICE prints the line as it is; an error would be wrapped.
    message(NOTICE "uninstall: the last install was staged under DESTDIR=${destdir}; "
        "remove that folder instead, or install without DESTDIR first")
    message(FATAL_ERROR "uninstall: refused")
endif()

file(STRINGS "${manifest}" files)
set(folders)
foreach(file IN LISTS files)
    if(EXISTS "${file}" OR IS_SYMLINK "${file}")
        message(STATUS "Removing ${file}")
        file(REMOVE "${file}")
    endif()
    get_filename_component(folder "${file}" DIRECTORY)
    list(APPEND folders "${folder}")
endforeach()

# Deepest first, so that a folder is looked at after the ones inside it.
# rmdir removes a folder only if it is empty.
list(REMOVE_DUPLICATES folders)
list(SORT folders ORDER DESCENDING)
string(LENGTH "${prefix}/" prefix_length)
foreach(folder IN LISTS folders)
    while(TRUE)
        string(SUBSTRING "${folder}/" 0 ${prefix_length} head)
        string(SUBSTRING "${folder}" ${prefix_length} -1 below_prefix)
        if(NOT head STREQUAL "${prefix}/" OR NOT below_prefix MATCHES "/")
            break()
        endif()
        execute_process(COMMAND rmdir "${folder}" RESULT_VARIABLE failed ERROR_QUIET)
        if(NOT failed EQUAL 0)
            break()
        endif()
        message(STATUS "Removed the empty folder ${folder}")
        get_filename_component(folder "${folder}" DIRECTORY)
    endwhile()
endforeach()
file(REMOVE "${manifest}" "${location}")
