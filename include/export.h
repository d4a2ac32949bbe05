/* Marks the names the shared object exports; everything else stays hidden. */
#ifndef LUMATRA_EXPORT_H
#define LUMATRA_EXPORT_H

#if defined(LUMATRA_BUILDING_LIBRARY)
#define LUMATRA_API __attribute__((visibility("default")))
#else
#define LUMATRA_API
#endif

#endif
