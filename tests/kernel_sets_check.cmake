# cmake -DKF_MARKS=folder -DKF_MODE=begin|end -P: begin clears the folder where the
# per-set runs of a suite leave a mark when their set was chosen; end fails unless some
# run left one, so that a run in which every set was skipped does not pass.
if(KF_MODE STREQUAL "begin")
  file(REMOVE_RECURSE ${KF_MARKS})
  file(MAKE_DIRECTORY ${KF_MARKS})
else()
  file(GLOB marks ${KF_MARKS}/*)
  if(NOT marks)
    message(FATAL_ERROR "every kernel set of this suite was skipped: none ran on this CPU")
  endif()
  list(TRANSFORM marks REPLACE ".*/" "")
  message(STATUS "ran on: ${marks}")
endif()
