# Build step: lays the web archive's files out in STAGE: every file of WEB
# and the library files of files.cmake from DEPS/node_modules.
#   cmake -DWEB=... -DDEPS=... -DSTAGE=... -P stage.cmake
include(${DEPS}/files.cmake)
if(NOT EXISTS ${DEPS}/node_modules)
  message(FATAL_ERROR "${DEPS}/node_modules is missing: the browser libraries are "
    "installed by scripts/install-deps.sh (npm ci in console/webdeps)")
endif()
file(REMOVE_RECURSE ${STAGE})
file(COPY ${WEB}/ DESTINATION ${STAGE})
list(LENGTH ZOV_WEB_LIBRARY_FILES count)
math(EXPR last "${count} - 1")
foreach(i RANGE 0 ${last} 2)
  math(EXPR j "${i} + 1")
  list(GET ZOV_WEB_LIBRARY_FILES ${i} from)
  list(GET ZOV_WEB_LIBRARY_FILES ${j} to)
  if(NOT EXISTS ${DEPS}/node_modules/${from})
    message(FATAL_ERROR "${DEPS}/node_modules/${from} is missing: run scripts/install-deps.sh")
  endif()
  get_filename_component(folder ${STAGE}/${to} DIRECTORY)
  file(COPY ${DEPS}/node_modules/${from} DESTINATION ${folder})
endforeach()
