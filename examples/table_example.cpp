// table_example [folder]: the table engine used from a program of its own, through the
// dataset adapter. In FOLDER (./people_data when none is given) it creates the table
// people.dbf with a memo field, appends records, builds an index on the name, seeks a
// name and walks on from it, rewrites a record and opens the table again with its
// index, printing each step. A second run replaces the table and the index.
//
// It needs the table engine alone: Quillmere::tableengine in CMake (see README.md).
#include <cstdio>
#include <exception>
#include <filesystem>
#include <stdexcept>
#include <string>

#include "classlib/StringList.h"
#include "tableengine/Morvane6Startup.h"
#include "tableengine/handler/Morvane6Dataset.h"

namespace {

struct Person {
  const char* name;
  const char* city;
  int age;
  const char* notes;  // the memo; empty leaves it empty
};

const Person kPeople[] = {
    {"MILLER", "Leeds", 30, "Joined in spring."},
    {"ADAMS", "York", 45, "Prefers letters to calls."},
    {"TAYLOR", "Bath", 60, ""},
    {"JONES", "Derby", 25, "Asked for the summer list."},
    {"BROWN", "Ely", 38, "Pays by the quarter."},
    {"JAMES", "Hull", 51, "Met at the fair."},
};

std::string text_of(TMorvaneDataSet& ds, const char* field) {
  return ds.FieldByName(field)->AsString();
}

// Record number, the fields and the memo ("-" when it is empty).
void print_record(TMorvaneDataSet& ds) {
  const std::string notes = text_of(ds, "NOTES");
  std::printf("  %2d  %-7s %-6s %3d  %s\n", ds.RecNo(), text_of(ds, "NAME").c_str(),
              text_of(ds, "CITY").c_str(), static_cast<int>(ds.FieldByName("AGE")->AsInteger()),
              notes.empty() ? "-" : notes.c_str());
}

// Every record from the current one to the end of the order.
void print_rest(TMorvaneDataSet& ds) {
  for (; !ds.Eof(); ds.Next()) print_record(ds);
}

void run(const std::string& folder) {
  // The table: created and opened in one step; NOTES, a memo, goes to people.dbt.
  TMorvaneDataSet ds;
  ds.SETDATABASENAME(folder);
  ds.SETTABLENAME("people");
  TCreateMorvaneDataSet create;
  create.SetDBFTable(&ds);
  create.SetDBFType(TXBASEDBFType::DBase3);
  create.SetAutoOverwrite(true);
  for (const char* line : {"NAME;C;10;0", "CITY;C;10;0", "AGE;N;3;0", "NOTES;M;10;0"})
    create.CreateFields().Add(line);
  if (!create.EXECUTE()) throw std::runtime_error("people.dbf was not created");
  std::printf("created people.dbf (%d fields, memo file people.dbt)\n", ds.FieldCount());

  for (const Person& p : kPeople) {
    ds.Append();
    ds.FieldByName("NAME")->SetAsString(p.name);
    ds.FieldByName("CITY")->SetAsString(p.city);
    ds.FieldByName("AGE")->SetAsInteger(p.age);
    if (*p.notes) ds.FieldByName("NOTES")->SetAsString(p.notes);
    ds.Post();
  }
  std::printf("appended %d records\n", ds.RecordCount());

  // The index file; once built, its tag orders the dataset and is kept current.
  ds.INDEXON("names.ndx", "", "NAME", "", ZKsetIndexUnique::Duplicates, ZKsetSortStatus::Ascending);
  std::printf("built names.ndx on NAME; in its order:\n");
  ds.First();
  print_rest(ds);

  // A seek of the start of a key, then a walk on in key order.
  const bool found = ds.FIND("J", false, false);
  std::printf("seek \"J\": %s %s, record %d; from there on:\n", found ? "found" : "missed",
              text_of(ds, "NAME").c_str(), ds.RecNo());
  print_rest(ds);

  // A rewrite of the record found, its memo among the fields.
  ds.FIND("JONES", false, false);
  ds.Edit();
  ds.FieldByName("CITY")->SetAsString("Hull");
  ds.FieldByName("AGE")->SetAsInteger(26);
  ds.FieldByName("NOTES")->SetAsString("Moved to Hull; asked for the summer list.");
  ds.Post();
  std::printf("rewrote record %d:\n", ds.RecNo());
  print_record(ds);
  ds.Close();

  // Opened again with its index file, as another program would.
  TMorvaneDataSet again;
  again.SETDATABASENAME(folder);
  again.SETTABLENAME("people");
  TStringList indexes;
  indexes.Add("names.ndx");
  again.SETINDEXLIST(indexes);
  again.SETINDEXNAME("NAMES");
  again.Open();
  std::printf("reopened people.dbf: %d records, order %s\n", again.RecordCount(),
              again.INDEXCURRENT().c_str());
  again.First();
  print_rest(again);
  again.Close();
}

}  // namespace

int main(int argc, char** argv) {
  const std::string folder = argc > 1 ? argv[1] : "people_data";
  std::filesystem::create_directories(folder);
  // The engine's process-wide state (dates, the open-file list, the function
  // registry, collation) comes first and goes last.
  Morvane6Startup::initialize();
  int status = 0;
  try {
    run(folder);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "table_example: %s\n", e.what());
    status = 1;
  }
  Morvane6Startup::finalize();
  return status;
}
