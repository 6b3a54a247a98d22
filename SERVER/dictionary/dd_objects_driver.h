// Test builds only: the table, field, index, view, procedure, link and
// trigger operations of the dictionary script driver ("dd_script"). The
// dictionary is attached to the script's engine connection first, as a
// dictionary connection holds it. Names as in the driver (text or hex:..).
//
//   addtable PATH type=N [name=T] [char=N] [memo=N] [idx=F,F] [comment=T]   addtable <code>
//   opentable SLOT NAME [ro=1] [idx=0]   opentable <code> ro=R orders=N type=T
//   write SLOT FIELD TEXT | append SLOT | closetable SLOT | count SLOT
//   rmtable NAME [delete=1]              rmtable <code>
//   exists NAME                          exists <0|1>
//   opts NAME [rights=M] [cols=N]        opts <code> type= flags= id= graph= missing= path= cols=
//   tget TABLE ID [buf=N] | tput TABLE ID VALUE [opt=N] [fail=T]
//   fget TABLE FIELD ID [buf=N] | fput TABLE FIELD ID VALUE [opt=N] [fail=T]
//   iget TABLE FILE ID | kget TABLE ORDER ID | delindex TABLE ORDER | rmindex TABLE FILE [delete=1]
//   constraints TABLE                    constraints <code> <count> <hex>
//   mkfile PATH type=N text=DEFS [idx=FILE:TAG:KEY:LEN:KIND[:OPT],..] [rows=V,..]   mkfile <code>
//   opentable SLOT NAME excl=1; restructure SLOT [add=] [del=] [change=] (~ for ;)
//   addview NAME SQL [comment=] | vget/vput NAME ID [VALUE] | rmview NAME
//   addproc NAME LIB FUNC KIND [in=] [out=] [comment=] | pget/pput NAME ID [VALUE] | rmproc NAME
//   mktrig NAME TABLE EVENT TYPE CTYPE CONTAINER FUNC PRIORITY OPTIONS [comment=] | trget NAME ID | rmtrig NAME
//   mklink ALIAS PATH USER PW OPTIONS ("-" none) | lget ALIAS ID | droplink ALIAS FLAG | links
//   linkinfo N [buf=N]                   linkinfo <code> <links> <length> <alias;user;path>
//   tempname                             tempname <code> <a new temporary file name>
//   api EXPORT ARGS                      api <rc> err=<code> msg=<text> out=<outputs> (dd_api_driver.cpp)
// TABLE may be #ID for the id form of a negative property id; FIELD may be
// #N for a field number. VALUE: unset, u16:N, u32:N, sz:TEXT (with its NUL)
// or a driver text. Answers end with msg=<text> on error.
#pragma once
#ifdef JEX_FILE_FAULTS
#include <map>
#include <string>
#include <vector>

class CDICTIONARY;

bool DdObjectsScriptOp(CDICTIONARY &d, const std::string &op, const std::vector<std::string> &a,
                       std::map<std::string, std::string> &opt, std::string (*text)(const std::string &),
                       std::string &strOut);
// Drops the tables the script opened (the end of a script).
void DdObjectsScriptEnd();

#endif
