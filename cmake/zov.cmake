# Helpers shared by every folder's CMakeLists.txt.

# zov_library(NAME DIR [LIBS ...]): a static library of every .cpp directly in
# DIR (tests/ and main.cpp excluded), with the project root on the include path.
function(zov_library name)
  cmake_parse_arguments(Z "" "" "LIBS" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  list(FILTER srcs EXCLUDE REGEX "/main\\.cpp$")
  if(srcs)
    add_library(${name} STATIC ${srcs})
    target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
    target_link_libraries(${name} PUBLIC ${Z_LIBS})
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${PROJECT_SOURCE_DIR})
    target_link_libraries(${name} INTERFACE ${Z_LIBS})
  endif()
endfunction()

# zov_tests(LIBS ...): one GoogleTest executable per tests/*_test.cpp of the
# current folder (or of SUBDIR). Files named *_serial_test.cpp run one at a time (they touch
# process-wide things such as shared memory names or fixed ports).
function(zov_tests)
  if(NOT ZOV_TESTS OR ZOV_FUZZ)
    return()
  endif()
  cmake_parse_arguments(Z "" "SUBDIR" "LIBS" ${ARGN})
  if(NOT Z_SUBDIR)
    set(Z_SUBDIR tests)
  endif()
  file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${Z_SUBDIR}/*_test.cpp)
  file(GLOB helpers CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${Z_SUBDIR}/*_helper.cpp)
  foreach(t ${tests})
    get_filename_component(n ${t} NAME_WE)
    get_filename_component(folder ${CMAKE_CURRENT_SOURCE_DIR} NAME)
    set(exe ${folder}_${n})
    add_executable(${exe} ${t} ${helpers})
    set_property(GLOBAL APPEND PROPERTY ZOV_TEST_TARGETS ${exe})
    target_link_libraries(${exe} PRIVATE ${Z_LIBS} zov_testkit GTest::gtest GTest::gtest_main GTest::gmock)
    target_compile_definitions(${exe} PRIVATE
      ZOV_SOURCE_DIR="${PROJECT_SOURCE_DIR}" ZOV_BINARY_DIR="${PROJECT_BINARY_DIR}")
    set(props TIMEOUT 600)
    if(n MATCHES "_serial_test$")
      list(APPEND props RUN_SERIAL TRUE)
    endif()
    gtest_discover_tests(${exe} DISCOVERY_TIMEOUT 60 PROPERTIES ${props})
  endforeach()
endfunction()

# zov_install_program(TARGET): DIR/TARGET/TARGET with conf/ and log/ beside it.
function(zov_install_program target)
  install(TARGETS ${target} DESTINATION ${target})
  install(DIRECTORY DESTINATION ${target}/conf)
  install(DIRECTORY DESTINATION ${target}/log)
endfunction()

# zov_embed_web_archive(TARGET DIR [LIBRARIES DEPS_DIR]): packs every file
# under DIR (packarchive, at build time) and links the archive into TARGET
# through an assembler .incbin, between the symbols zov_web_archive_begin and
# zov_web_archive_end that find_resource(103) reads. An edited, added or
# removed file repacks it. With LIBRARIES, DIR and the library files that
# DEPS_DIR/files.cmake names (installed by npm into DEPS_DIR/node_modules)
# are first laid out together in a staging folder, which is packed.
function(zov_embed_web_archive target dir)
  cmake_parse_arguments(Z "" "LIBRARIES" "" ${ARGN})
  get_filename_component(dir ${dir} ABSOLUTE BASE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
  file(GLOB_RECURSE files CONFIGURE_DEPENDS LIST_DIRECTORIES false ${dir}/*)
  list(SORT files)
  set(base ${CMAKE_CURRENT_BINARY_DIR}/${target}_web)
  # Rewritten only when the file list changes, so a removed file repacks too.
  string(REPLACE ";" "\n" listing "${files}")
  file(CONFIGURE OUTPUT ${base}.files CONTENT "${listing}\n")
  if(Z_LIBRARIES)
    get_filename_component(deps ${Z_LIBRARIES} ABSOLUTE BASE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
    set(packed ${base}_stage)
    set(lib_depends ${deps}/files.cmake ${deps}/stage.cmake ${deps}/package-lock.json)
    if(EXISTS ${deps}/node_modules/.package-lock.json)
      list(APPEND lib_depends ${deps}/node_modules/.package-lock.json)
    endif()
    set(stage_command COMMAND ${CMAKE_COMMAND} -DWEB=${dir} -DDEPS=${deps} -DSTAGE=${packed}
      -P ${deps}/stage.cmake)
  else()
    set(packed ${dir})
    set(lib_depends "")
    set(stage_command "")
  endif()
  add_custom_command(OUTPUT ${base}.archive
    ${stage_command}
    COMMAND packarchive ${base}.archive ${packed}
    DEPENDS packarchive ${files} ${base}.files ${lib_depends}
    COMMENT "Packing web archive of ${target} from ${dir}"
    VERBATIM)
  file(CONFIGURE OUTPUT ${base}_archive.S CONTENT
"    .section .rodata.zov_web_archive,\"a\",@progbits
    .balign 16
    .globl zov_web_archive_begin
    .type zov_web_archive_begin, @object
zov_web_archive_begin:
    .incbin \"${base}.archive\"
    .globl zov_web_archive_end
    .type zov_web_archive_end, @object
zov_web_archive_end:
    .byte 0
    .section .note.GNU-stack,\"\",@progbits
")
  set_source_files_properties(${base}_archive.S PROPERTIES OBJECT_DEPENDS ${base}.archive)
  target_sources(${target} PRIVATE ${base}_archive.S ${base}.archive)
endfunction()

# zov_test_web_archive(TEST DIR): embeds the archive of DIR into the test
# executable that zov_tests made from tests/TEST.cpp of the current folder,
# when tests are built.
function(zov_test_web_archive test dir)
  get_filename_component(folder ${CMAKE_CURRENT_SOURCE_DIR} NAME)
  if(TARGET ${folder}_${test})
    zov_embed_web_archive(${folder}_${test} ${dir})
  endif()
endfunction()

# Tests run the built programs and tools, so every test executable is built
# after them.
function(zov_tests_depend_on_programs)
  get_property(tests GLOBAL PROPERTY ZOV_TEST_TARGETS)
  foreach(program zovserver zovagent zovnet zovsmgr zovctl packarchive)
    if(TARGET ${program})
      foreach(t ${tests})
        add_dependencies(${t} ${program})
      endforeach()
    endif()
  endforeach()
endfunction()
