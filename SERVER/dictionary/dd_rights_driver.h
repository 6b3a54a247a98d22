// Test builds only: the rights, user and group operations of the dictionary
// script driver ("dd_script"). Names are given as in the driver (text or
// hex:..; "-" for none), masks as numbers (0x.. allowed).
//
//   grant KIND OBJ PARENT GRANTEE MASK     grant <code>      (revoke the same)
//   perms KIND OBJ PARENT GRANTEE INH ASK  perms <code> <mask>
//   eff GRANTEE OBJ GROUPS GO MASK [field=F fields=N]   eff <code> <mask>
//   rights OBJ MASK                        rights <code> <mask left>
//   access OBJ STRICT EXTRA [field=F fields=N]  access <code> <0|1>
//   tablerights TABLE MASK [cols=N]        tablerights <code> <missing>/<count>[/<bytes>]
//   replace OLD NEW | unperm OBJ           replace <code>   (older rights lists; Permission rows)
//   cancreate KIND                         cancreate <code>
//   mkuser NAME [group=G] [pw=P]           mkuser <code> <id>
//   mkgroup NAME                           mkgroup <code> <id>
//   deluser NAME | delgroup NAME           deluser <code>
//   join GROUP USER | leave GROUP USER     join <code>
//   renuser OLD NEW | rengroup OLD NEW     renuser <code>
//   groups USER                            groups <code> <id> ...
//   setpw USER PW | checkpw [PW]           setpw <code>
//   dbget ID [buf=N] [in=V]               dbget <code> <length> <hex>
//   dbset ID VALUE (unset, u16:N or text)  dbset <code>
//   uget NAME ID [buf=N] [server=1], gget the same   uget <code> <length> <hex>
//   uset NAME ID VALUE [server=1], gset the same     uset <code>
//   dkey                                   dkey <loaded key, hex, or none>
#pragma once
#ifdef JEX_FILE_FAULTS
#include <map>
#include <string>
#include <vector>

class CDICTIONARY;

// True when the operation is one of these; its answer line in strOut.
bool DdRightsScriptOp(CDICTIONARY &d, const std::string &op, const std::vector<std::string> &a,
                      std::map<std::string, std::string> &opt, std::string (*text)(const std::string &),
                      std::string &strOut);

#endif
