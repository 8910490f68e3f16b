# The story end to end under Wine (label windows): brensvc.exe with the
# genuine pantrelUpgrade.dll, brenhost and an nginx store from the Linux
# build (PT_LINUX_BUILD_DIR, the tree scripts/test builds first), the host on
# the prefix's COM5.  The scripts are tests/windows/*.sh and
# scripts/demoWindows.sh; what they need from this tree is built here.
set(PT_LINUX_BUILD_DIR ${CMAKE_SOURCE_DIR}/build CACHE PATH
    "the Linux build whose brenhost and brenstore the Wine tests use")

add_executable(portProbe portProbe.cpp)
target_link_libraries(portProbe PRIVATE brentools)
pt_target_defaults(portProbe)
add_executable(eventProbe eventProbe.c)
target_link_options(eventProbe PRIVATE -municode)
pt_target_defaults(eventProbe)

# the folders of the DLLs the programs import, for WINEPATH
execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=libwinpthread-1.dll
                OUTPUT_VARIABLE pt_winpthread OUTPUT_STRIP_TRAILING_WHITESPACE)
get_filename_component(pt_winpthread_dir ${pt_winpthread} DIRECTORY)
file(WRITE ${CMAKE_BINARY_DIR}/dll-path "${PT_WIN32_DLL_DIR}:${pt_winpthread_dir}\n")

set(pt_story_env
  WIN_BIN=${CMAKE_BINARY_DIR}/bin
  WIN_DLL_PATH=${PT_WIN32_DLL_DIR}:${pt_winpthread_dir}
  GUEST_BRENHOST=${PT_LINUX_BUILD_DIR}/tools/brenhost/brenhost
  GUEST_BRENSTORE=${PT_LINUX_BUILD_DIR}/tools/brenstore/brenstore)
function(pt_wine_story_test name)
  add_test(NAME windows.${name} COMMAND bash ${ARGN})
  set_tests_properties(windows.${name} PROPERTIES LABELS windows SKIP_RETURN_CODE 77
                       ENVIRONMENT "${pt_story_env}" TIMEOUT 240)
endfunction()
pt_wine_story_test(PortChannel ${CMAKE_CURRENT_SOURCE_DIR}/scenario_PortChannel.sh)
pt_wine_story_test(Story ${CMAKE_CURRENT_SOURCE_DIR}/checkStory.sh ${PT_LINUX_BUILD_DIR} ${CMAKE_BINARY_DIR})
pt_wine_story_test(StopDuringDownload ${CMAKE_CURRENT_SOURCE_DIR}/scenario_StopDuringDownload.sh)
pt_wine_story_test(ServiceForm ${CMAKE_CURRENT_SOURCE_DIR}/scenario_ServiceForm.sh)

# the installer start of brentools.dll, with the Windows sample installer
add_executable(procMgrWin32Test procMgrWin32Test.cpp)
target_link_libraries(procMgrWin32Test PRIVATE brentools GTest::gtest)
pt_target_defaults(procMgrWin32Test)
pt_wine_test(procMgr $<TARGET_FILE:procMgrWin32Test> $<TARGET_FILE:brentools-installer>)

# the run status and history files of brentools.dll
add_executable(runStatusWin32Test runStatusWin32Test.cpp)
target_link_libraries(runStatusWin32Test PRIVATE brentools GTest::gtest)
pt_target_defaults(runStatusWin32Test)
pt_wine_test(runStatus $<TARGET_FILE:runStatusWin32Test>)
