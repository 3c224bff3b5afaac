# Read by cpack once per generator (CPACK_PROJECT_CONFIG_FILE). The DEB generator makes,
# beside kfpbm's package, one for each of the integrator's components:
#   kf-pbm-filter      the filter component, libkf_pbm.so in lib/filters (or KF_FILTER_DIR)
#   kf-pbm-filter-dev  the filter-dev component: the header, kf_pbm.pc and the guide
# The TGZ generator keeps making kfpbm's tree alone.
if(CPACK_GENERATOR STREQUAL "DEB")
  set(CPACK_DEB_COMPONENT_INSTALL ON)
  set(CPACK_COMPONENTS_ALL kfpbm filter kf-pbm-filter-docs filter-dev kf-pbm-filter-dev-docs)
  # One package for each group: a filter component with its package documents.
  set(CPACK_COMPONENTS_GROUPING ONE_PER_GROUP)
  set(CPACK_COMPONENT_FILTER_GROUP kf-pbm-filter)
  set(CPACK_COMPONENT_KF-PBM-FILTER-DOCS_GROUP kf-pbm-filter)
  set(CPACK_COMPONENT_FILTER-DEV_GROUP kf-pbm-filter-dev)
  set(CPACK_COMPONENT_KF-PBM-FILTER-DEV-DOCS_GROUP kf-pbm-filter-dev)
  set(CPACK_DEBIAN_KFPBM_PACKAGE_NAME kfpbm)
  # Each package's description starts with its own summary line: CPackDeb would put the
  # project's summary before every one of them.
  set(CPACK_DEBIAN_KFPBM_DESCRIPTION "${CPACK_PACKAGE_DESCRIPTION_SUMMARY}\n${CPACK_PACKAGE_DESCRIPTION}")
  set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "")

  set(CPACK_DEBIAN_KF-PBM-FILTER_PACKAGE_NAME kf-pbm-filter)
  set(CPACK_DEBIAN_KF-PBM-FILTER_PACKAGE_SECTION libs)
  # The module needs the host's two libraries, which no package provides (the host ships
  # them), so dpkg-shlibdeps cannot resolve them: the one dependency is named instead.
  set(CPACK_DEBIAN_KF-PBM-FILTER_PACKAGE_SHLIBDEPS OFF)
  set(CPACK_DEBIAN_KF-PBM-FILTER_PACKAGE_DEPENDS libc6)
  string(CONCAT CPACK_DEBIAN_KF-PBM-FILTER_DESCRIPTION
      "Netpbm import filter module for a host application\n"
      "libkf_pbm.so reads PBM, PGM and PPM files, plain and raw, for a host that\n"
      "loads it at run time. It needs the host's two libraries, libkfhostcore.so\n"
      "and libkfhostutil.so, beside it or loaded first; this package does not\n"
      "provide them.")

  set(CPACK_DEBIAN_KF-PBM-FILTER-DEV_PACKAGE_NAME kf-pbm-filter-dev)
  set(CPACK_DEBIAN_KF-PBM-FILTER-DEV_PACKAGE_SECTION libdevel)
  set(CPACK_DEBIAN_KF-PBM-FILTER-DEV_PACKAGE_SHLIBDEPS OFF)
  set(CPACK_DEBIAN_KF-PBM-FILTER-DEV_PACKAGE_DEPENDS "kf-pbm-filter (= ${CPACK_PACKAGE_VERSION})")
  string(CONCAT CPACK_DEBIAN_KF-PBM-FILTER-DEV_DESCRIPTION
      "Header and pkg-config file for hosts of the kf_pbm filter\n"
      "host/host.h, with the records, codes and entry signatures a host uses;\n"
      "kf_pbm.pc, with the compiler flags and the module's folder (filterdir);\n"
      "and the integrator's guide.")
endif()
