/* The system information library: every public header. */
#ifndef VEXO_VEXO_H
#define VEXO_VEXO_H

#include "vexo/boot.h"
#include "vexo/cksum.h"
#include "vexo/fs.h"
#include "vexo/gluster.h"
#include "vexo/hardware.h"
#include "vexo/service.h"
#include "vexo/servicecfg.h"
#include "vexo/system.h"
#include "vexo/volume.h"
#include "vexo/volume_info.h"

#endif
