# The per-kernel-set runs of a suite, read by ctest (a TEST_INCLUDE_FILES script that
# kf_test_each_kernel_set writes for each suite, with the variables below set). It asks the
# kernel_sets program for the table's set names and adds, for suite S:
#   S_kernel_sets_begin  clears the marks of the last run
#   S_<set>              the suite on that set; skipped where the CPU lacks it
#   S_some_kernel_set    fails unless at least one of them ran on its set
# Variables: KF_SUITE, KF_SUITE_EXE, KF_SETS_EXE, KF_EMULATOR (a list, may be empty),
# KF_MODULE, KF_MARKS, KF_SKIPPED_EXIT, KF_CMAKE, KF_CHECK_SCRIPT.
execute_process(COMMAND ${KF_EMULATOR} ${KF_SETS_EXE} OUTPUT_VARIABLE kf_sets RESULT_VARIABLE kf_status)
if(NOT kf_status EQUAL 0 OR kf_sets STREQUAL "")
  add_test(${KF_SUITE}_kernel_sets ${KF_CMAKE} -E echo "cannot list the kernel sets with ${KF_SETS_EXE}: ${kf_status}")
  set_tests_properties(${KF_SUITE}_kernel_sets PROPERTIES WILL_FAIL TRUE)
  return()
endif()
string(REGEX MATCHALL "[^\n]+" kf_sets "${kf_sets}")
add_test(${KF_SUITE}_kernel_sets_begin ${KF_CMAKE} -DKF_MARKS=${KF_MARKS} -DKF_MODE=begin -P ${KF_CHECK_SCRIPT})
set_tests_properties(${KF_SUITE}_kernel_sets_begin PROPERTIES FIXTURES_SETUP ${KF_SUITE}_kernel_sets)
foreach(kf_set IN LISTS kf_sets)
  add_test(${KF_SUITE}_${kf_set} ${KF_EMULATOR} ${KF_SUITE_EXE})
  set_tests_properties(${KF_SUITE}_${kf_set} PROPERTIES SKIP_RETURN_CODE ${KF_SKIPPED_EXIT}
    FIXTURES_REQUIRED ${KF_SUITE}_kernel_sets
    ENVIRONMENT "KF_TEST_MODULE=${KF_MODULE};KF_TEST_KERNELS=${kf_set};KF_TEST_KERNELS_RAN=${KF_MARKS}/${kf_set}")
endforeach()
add_test(${KF_SUITE}_some_kernel_set ${KF_CMAKE} -DKF_MARKS=${KF_MARKS} -DKF_MODE=end -P ${KF_CHECK_SCRIPT})
set_tests_properties(${KF_SUITE}_some_kernel_set PROPERTIES FIXTURES_CLEANUP ${KF_SUITE}_kernel_sets)
