// KF_EXPORT marks the names the module exports; filter/exports.map lists them and keeps
// everything else local.
#ifndef KF_FILTER_EXPORT_H
#define KF_FILTER_EXPORT_H

#define KF_EXPORT extern "C" __attribute__((visibility("default")))

#endif
