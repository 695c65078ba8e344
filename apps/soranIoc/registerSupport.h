#ifndef SORAN_SORANIOC_REGISTERSUPPORT_H
#define SORAN_SORANIOC_REGISTERSUPPORT_H

namespace soranIoc {

/* Calls the registrar of every support the IOC links, in the order of the database
 * definition files it was built from (generated at configure time). */
void registerSupport();

/* The registrar names, in that order. */
const char *const *supportRegistrars(int &count);

} // namespace soranIoc

#endif
