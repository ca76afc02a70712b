#include "ScriptEngine/uDB3Engine.h"

#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "classlib/Exception.h"

TDB3Engine::TDB3Engine(TDataSet* ADATASET) : FINTERP(std::make_unique<TDB3Interpreter>(ADATASET)) {}

TDB3Engine::~TDB3Engine() = default;

void TDB3Engine::RUNSCRIPT(const std::string& ASOURCE) {
  cached_loaded_ = false;
  FINTERP->LOADSCRIPT(ASOURCE);
  FINTERP->RUN();
}

// The file is read as lines and each line gets a line feed, so the program text always
// ends with one whatever line ends the file had. An unchanged file is run from the lines
// already loaded: the run starts at the first line either way, and what the interpreter
// prepares of a line depends on that line alone.
void TDB3Engine::RUNFILE(const std::string& AFILENAME) {
  struct stat st;
  if (::stat(AFILENAME.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return;
  const file_stamp stamp{static_cast<int64_t>(st.st_size), static_cast<int64_t>(st.st_mtim.tv_sec),
                         static_cast<int64_t>(st.st_mtim.tv_nsec), static_cast<uint64_t>(st.st_dev),
                         static_cast<uint64_t>(st.st_ino)};
  if (AFILENAME != cached_name_ || stamp != cached_stamp_) {
    cached_loaded_ = false;
    cached_name_.clear();
    std::ifstream in(AFILENAME, std::ios::binary);
    if (!in) throw EInOutError("Cannot open file \"%s\".", AFILENAME);
    std::ostringstream raw;
    raw << in.rdbuf();
    const std::string bytes = raw.str();
    std::string text;
    text.reserve(bytes.size() + 1);
    size_t i = 0;
    while (i < bytes.size()) {
      size_t end = bytes.find_first_of("\r\n", i);
      if (end == std::string::npos) end = bytes.size();
      text.append(bytes, i, end - i);
      text += '\n';
      if (end < bytes.size() && bytes[end] == '\r' && end + 1 < bytes.size() &&
          bytes[end + 1] == '\n')
        ++end;
      i = end + 1;
    }
    cached_text_ = std::move(text);
    cached_stamp_ = stamp;
    cached_name_ = AFILENAME;
  }
  if (!cached_loaded_) {
    FINTERP->LOADSCRIPT(cached_text_);
    cached_loaded_ = true;
  }
  FINTERP->RUN();
}

void TDB3Engine::RUNLINE(const std::string& ALINE) { FINTERP->RUNLINE(ALINE); }

TDB3Value TDB3Engine::EVAL(const std::string& EXPR) { return FINTERP->EVALVAL(EXPR); }

const TDB3OutputProc& TDB3Engine::GETONOUTPUT() const { return FINTERP->ONOUTPUT(); }
void TDB3Engine::SETONOUTPUT(TDB3OutputProc v) { FINTERP->SETONOUTPUT(std::move(v)); }
const TDB3HostFuncEvent& TDB3Engine::GETONHOSTFUNC() const { return FINTERP->ONHOSTFUNCTION(); }
void TDB3Engine::SETONHOSTFUNC(TDB3HostFuncEvent v) { FINTERP->SETONHOSTFUNCTION(std::move(v)); }
void TDB3Engine::set_host_function_names(TDB3HostFuncNames names) {
  FINTERP->set_host_function_names(std::move(names));
}
const TDB3HostVarGetEvent& TDB3Engine::GETONHOSTGET() const { return FINTERP->ONGETHOSTVAR(); }
void TDB3Engine::SETONHOSTGET(TDB3HostVarGetEvent v) { FINTERP->SETONGETHOSTVAR(std::move(v)); }
const TDB3HostVarSetEvent& TDB3Engine::GETONHOSTSET() const { return FINTERP->ONSETHOSTVAR(); }
void TDB3Engine::SETONHOSTSET(TDB3HostVarSetEvent v) { FINTERP->SETONSETHOSTVAR(std::move(v)); }
