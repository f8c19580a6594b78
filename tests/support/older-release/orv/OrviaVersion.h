#ifndef ORV_ORVIAVERSION_H
#define ORV_ORVIAVERSION_H

// The version header of an older framework release, for fixture plug-ins built "against
// 4.2" and loaded by this build's framework: put this folder before the framework's
// include folder.
#define ORV_ORVIA_RELEASE "4.2"
#define ORV_ORVIA_VERSION "4.2.7"
#define ORV_ORVIA_VERSION_MAJOR 4
#define ORV_ORVIA_VERSION_MINOR 2
#define ORV_ORVIA_VERSION_PATCH 7

#endif
