// The results that nodes have just written to their data files, kept where
// the host program can reach them: a program that derives pictures from a
// result takes the grids from the node's memory instead of reading back the
// file it has just had written. Lives in libvantrel_host.so, so that the
// program and every plug-in see the same record.
#pragma once

#include <string>

class trBase;

namespace vantrel {
class ErosionDataOwner;
}

// Recorded by a node once its data file at path is complete: result holds
// exactly what the file holds until the node changes it again.
void trRecordWrittenResult(const trBase* node, const std::string& path,
                           vantrel::ErosionDataOwner& result);

// Recorded by a node once a run of it completed, before any file holds the
// result: the record's path is empty. A program may derive its pictures
// from it while the node writes the data file.
void trRecordHeldResult(const trBase* node, vantrel::ErosionDataOwner& result);

// Forgets what the node recorded; a node calls it when its result changes
// and when it is destroyed.
void trForgetWrittenResult(const trBase* node);

// The result the node recorded last, and the path of its data file (empty
// for a held result); null when it recorded none since its result last
// changed.
vantrel::ErosionDataOwner* trWrittenResult(const trBase* node, std::string& path);
