// Top-level member merge of two JSON objects.
#include "sysinfo/internal/servicecfg.h"
#include "vexo/servicecfg.h"

extern "C" void VEXOServicecfgObjectMerge(json_object *pSrc, json_object *pDst)
{
    // Merging an object into itself would free the members being walked.
    if (!vx::JsonIsObject(pSrc) || !vx::JsonIsObject(pDst) || pSrc == pDst)
        return;
    json_object_object_foreach(pSrc, key, value)
    {
        // Delete first: a member replaced in place would keep its old place.
        json_object_object_del(pDst, key);
        json_object *shared = json_object_get(value);
        if (json_object_object_add(pDst, key, shared) != 0)
            json_object_put(shared);
    }
}
