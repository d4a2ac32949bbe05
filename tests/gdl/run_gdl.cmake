# Runs a procedure (PROCEDURE, default lumatra_gdl_check) in a headless GDL
# session and judges it by its exit status and output, since GDL itself ends
# with status 0 after most errors (an unknown procedure, a failed
# CALL_EXTERNAL).
#
#   cmake -DGDL=... -DPRO_DIR=dir[:dir...] -DLIBRARY=... -DMODE=... -DWORK_DIR=...
#         -DEXPECT_STATUS=N -DEXPECT_STDOUT=regex [-DEXPECT_STDERR=regex]
#         [-DPROCEDURE=name] [-DFIXTURE=program -DWISDOM_LIB=module] -P run_gdl.cmake
#
# FIXTURE, if given, is run first with WORK_DIR/data as its argument, and the
# directory and WISDOM_LIB are passed on to GDL. PRO_DIR is GDL's whole
# search path, directories joined by colons.
if(NOT DEFINED PROCEDURE)
  set(PROCEDURE lumatra_gdl_check)
endif()
foreach(var GDL PRO_DIR LIBRARY MODE WORK_DIR EXPECT_STATUS EXPECT_STDOUT)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "run_gdl.cmake: ${var} is not set")
  endif()
endforeach()

# A fresh directory per test: GDL's home (it may keep preferences and
# history there) and the fixture's files.
file(REMOVE_RECURSE ${WORK_DIR})
file(MAKE_DIRECTORY ${WORK_DIR}/home ${WORK_DIR}/data)

set(args ${MODE} ${LIBRARY})
if(DEFINED FIXTURE)
  execute_process(COMMAND ${FIXTURE} ${WORK_DIR}/data RESULT_VARIABLE rc)
  if(NOT rc STREQUAL "0")
    message(FATAL_ERROR "${FIXTURE} failed: ${rc}")
  endif()
  list(APPEND args ${WORK_DIR}/data ${WISDOM_LIB})
endif()

# No display, no start-up files or search path from the caller's session:
# only the procedures' own directories, and no library, wisdom file or thread
# count from the caller's environment. One thread keeps GDL's start short.
set(env --unset=DISPLAY --unset=GDL_STARTUP --unset=IDL_STARTUP --unset=IDL_PATH
        --unset=LUMATRA_LIB --unset=LUMATRA_WISDOM --unset=LUMATRA_THREADS
        HOME=${WORK_DIR}/home GDL_PATH=${PRO_DIR} OMP_NUM_THREADS=1)

execute_process(
  COMMAND ${CMAKE_COMMAND} -E env ${env}
          ${GDL} -quiet -e ${PROCEDURE} -args ${args}
  WORKING_DIRECTORY ${WORK_DIR}
  RESULT_VARIABLE status
  OUTPUT_VARIABLE out
  ERROR_VARIABLE err
  TIMEOUT 120)

message("--- gdl stdout ---\n${out}--- gdl stderr ---\n${err}--- exit status: ${status}")
set(problems "")
if(NOT status STREQUAL "${EXPECT_STATUS}")
  string(APPEND problems "exit status ${status}, expected ${EXPECT_STATUS}\n")
endif()
if(NOT out MATCHES "${EXPECT_STDOUT}")
  string(APPEND problems "stdout does not match: ${EXPECT_STDOUT}\n")
endif()
if(DEFINED EXPECT_STDERR AND NOT err MATCHES "${EXPECT_STDERR}")
  string(APPEND problems "stderr does not match: ${EXPECT_STDERR}\n")
endif()
if(problems)
  message(FATAL_ERROR "GDL ${MODE}:\n${problems}")
endif()
