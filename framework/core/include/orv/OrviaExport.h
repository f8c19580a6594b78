#ifndef ORV_ORVIAEXPORT_H
#define ORV_ORVIAEXPORT_H

#define ORV_EXPORT __attribute__((visibility("default")))

#endif
