// Test builds only: the referential-integrity operations of the dictionary
// script driver ("dd_script"). Answers end with msg=<text> on error.
//
//   ricreate RULE PARENT PK CHILD FK UPDATE DELETE [fail=T] [nokey=T] [msg=T] [skip=1]
//                                        ricreate <code>
//   riremove RULE                        riremove <code>
//   riverify [opt=N]                     riverify <code>
//   rigraph TABLE                        rigraph <code> <graph id>
//   riparent TABLE                       riparent <code> <0|1>
//   riorder TABLE ORDER                  riorder <code> <0|1>
//   riget RULE ID [buf=N]                riget <code> <length> <hex>
//   rirecreate OLD NEW                   rirecreate <code>
//   objid PARENT_ID TYPE NAME            objid <id, 0 when absent>
// PK "-" passes no primary-key name.
#pragma once
#ifdef JEX_FILE_FAULTS
#include <map>
#include <string>
#include <vector>

class CDICTIONARY;

bool DdRiScriptOp(CDICTIONARY &d, const std::string &op, const std::vector<std::string> &a,
                  std::map<std::string, std::string> &opt, std::string (*text)(const std::string &),
                  std::string &strOut);

#endif
