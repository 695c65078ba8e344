#ifndef SORAN_NDPLUGINSORANVERSION_H
#define SORAN_NDPLUGINSORANVERSION_H

/* The module's version, defined here only: the plugin publishes it as the framework's
 * DRIVER_VERSION (record DriverVersion_RBV), and CMakeLists.txt's project() reads it
 * from this line, so that the make and the CMake builds agree. */
#define SORAN_VERSION "1.0.0"

#endif
