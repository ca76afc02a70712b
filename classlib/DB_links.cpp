// Data sources, data links and the master link of a detail dataset.
#include <algorithm>

#include "classlib/DB.h"
#include "classlib/ScopeGuard.h"

// --- TDataSource

TDataSource::~TDataSource() {
  // The owner of the handlers may already be gone: a source being destroyed tells
  // its links, not its handlers.
  OnStateChange = nullptr;
  OnDataChange = nullptr;
  OnUpdateData = nullptr;
  // Detaching from the dataset runs update_state, which makes the state dsInactive and refreshes
  // every link; with the handlers already cleared, only the links hear of it.
  SetDataSet(nullptr);
  // The loop walks a copy because a link's update_state can run ActiveChanged and EditingChanged,
  // which may add or remove links. source_ is cleared directly, so links_ is left as it is.
  for (TDataLink* l : std::vector<TDataLink*>(links_)) {
    l->source_ = nullptr;
    l->update_state();
  }
}

void TDataSource::SetDataSet(TDataSet* Value) {
  // Setting the same dataset again returns early, so there is no remove and add and no state
  // notification.
  if (Value == dataset_) return;
  if (dataset_) dataset_->remove_source(this);
  dataset_ = Value;
  if (dataset_) dataset_->add_source(this);
  update_state();
}

void TDataSource::SetEnabled(bool Value) {
  if (Value == enabled_) return;
  enabled_ = Value;
  update_state();
}

void TDataSource::update_state() {
  // A disabled source, or one with no dataset, reports dsInactive whatever its dataset's state is.
  // OnStateChange fires only on a real change, but the links are refreshed on every call and
  // signal only their own changes.
  const TDataSetState now = (enabled_ && dataset_) ? dataset_->State() : dsInactive;
  if (now != state_) {
    state_ = now;
    if (OnStateChange) OnStateChange(this);
  }
  for (TDataLink* l : std::vector<TDataLink*>(links_)) l->update_state();
}

void TDataSource::data_event(TDataEvent event, intptr_t info) {
  // deUpdateState is handled even while inactive; every other event is dropped when the state is
  // dsInactive.
  if (event == deUpdateState) {
    update_state();
    return;
  }
  if (state_ == dsInactive) return;
  for (TDataLink* l : std::vector<TDataLink*>(links_)) {
    // A link that an earlier link's handler removed during this dispatch is still in the copy but
    // no longer in links_, so it is skipped. A link added during the dispatch does not get this
    // event.
    if (std::find(links_.begin(), links_.end(), l) != links_.end()) l->data_event(event, info);
  }
  switch (event) {
    case deFieldChange:
      // For deFieldChange, info carries the changed TField; the record and dataset events pass
      // nullptr, meaning the whole record.
      if (OnDataChange) OnDataChange(this, reinterpret_cast<TField*>(info));
      break;
    case deRecordChange:
    case deDataSetChange:
    case deDataSetScroll:
    case deLayoutChange:
      if (OnDataChange) OnDataChange(this, nullptr);
      break;
    case deUpdateRecord:
      if (OnUpdateData) OnUpdateData(this);
      break;
    default:
      break;
  }
}

bool TDataSource::IsLinkedTo(TDataSet* DataSet) const {
  std::vector<const TDataSource*> seen;
  const TDataSource* src = this;
  // The walk follows each dataset to its own data source (a detail to its master) and returns true
  // if DataSet is met anywhere on the way. The list of visited sources stops a cycle, which yields
  // false, as does reaching a source with no dataset.
  while (src) {
    TDataSet* ds = src->dataset_;
    if (!ds) return false;
    if (ds == DataSet) return true;
    if (std::find(seen.begin(), seen.end(), src) != seen.end()) return false;
    seen.push_back(src);
    src = ds->GetDataSource();
  }
  return false;
}

void TDataSource::Edit() {
  // The dataset is put into editing only from dsBrowse and only with auto_edit_ set; in any other
  // case this does nothing.
  if (auto_edit_ && dataset_ && state_ == dsBrowse) dataset_->Edit();
}

void TDataSource::add_link(TDataLink* link) { links_.push_back(link); }

void TDataSource::remove_link(TDataLink* link) {
  // add_link does not check for duplicates, but this removes every entry for the link.
  links_.erase(std::remove(links_.begin(), links_.end(), link), links_.end());
}

// --- TDataLink

TDataLink::~TDataLink() {
  // Unregistering keeps the source from holding a pointer to a destroyed link.
  if (source_) source_->remove_link(this);
  source_ = nullptr;
}

void TDataLink::SetDataSource(TDataSource* Value) {
  if (Value == source_) return;
  if (source_) source_->remove_link(this);
  source_ = Value;
  if (source_) source_->add_link(this);
  // Re-reading the state after the switch fires ActiveChanged and EditingChanged for the new
  // source's state.
  update_state();
}

TDataSet* TDataLink::DataSet() const { return source_ ? source_->DataSet() : nullptr; }

int TDataLink::RecordCount() const {
  TDataSet* ds = DataSet();
  // The count is 1 for an active link on a non-empty dataset and 0 otherwise.
  return (active_ && ds && !ds->IsEmpty()) ? 1 : 0;
}

void TDataLink::update_state() {
  const TDataSetState s = source_ ? source_->State() : dsInactive;
  const bool now_active = s != dsInactive;
  // Editing needs an active, writable link and a source in dsEdit, dsInsert or dsSetKey.
  // ActiveChanged always fires before EditingChanged.
  const bool now_editing =
      now_active && !read_only_ && (s == dsEdit || s == dsInsert || s == dsSetKey);
  if (now_active != active_) {
    active_ = now_active;
    ActiveChanged();
  }
  if (now_editing != editing_) {
    editing_ = now_editing;
    EditingChanged();
  }
}

void TDataLink::data_event(TDataEvent event, intptr_t info) {
  switch (event) {
    case deFieldChange:
    case deRecordChange:
      // While UpdateRecord runs, record changes are not passed back to this same link, so the
      // values it writes do not echo into RecordChanged. For deRecordChange, info is null.
      if (!updating_) RecordChanged(reinterpret_cast<TField*>(info));
      break;
    case deDataSetChange:
      DataSetChanged();
      break;
    case deDataSetScroll:
      DataSetScrolled(static_cast<int>(info));
      break;
    case deLayoutChange:
      LayoutChanged();
      break;
    case deUpdateRecord:
      UpdateRecord();
      break;
    case deCheckBrowseMode:
      CheckBrowseMode();
      break;
    case deFocusControl:
      FocusControl(reinterpret_cast<TField*>(info));
      break;
    default:
      break;
  }
}

bool TDataLink::Edit() {
  if (source_ && !read_only_) source_->Edit();
  // The result is the editing flag after the request, so it is false for a read-only link or when
  // the source did not reach an editing state.
  return editing_;
}

void TDataLink::UpdateRecord() {
  updating_ = true;
  // The guard clears updating_ even when UpdateData throws, so later record changes are not muted
  // for good.
  ScopeGuard::on_exit done([this] { updating_ = false; });
  UpdateData();
}

// --- TMasterDataLink

void TMasterDataLink::SetFieldNames(const std::string& Value) {
  if (Value == field_names_) return;
  field_names_ = Value;
  // ActiveChanged is run again so fields_ is rebuilt from the new names.
  ActiveChanged();
}

void TMasterDataLink::ActiveChanged() {
  // fields_ is always rebuilt from scratch. OnMasterChange fires only for an active link whose
  // names resolve to at least one field; an inactive link, or names that match nothing, fire
  // OnMasterDisable.
  fields_.clear();
  if (Active()) {
    DataSet()->GetFieldList(fields_, field_names_);
    if (!fields_.empty()) {
      if (OnMasterChange) OnMasterChange(this);
      return;
    }
  }
  if (OnMasterDisable) OnMasterDisable(this);
}

void TMasterDataLink::CheckBrowseMode() {
  // The browse-mode check is passed on only to an active detail dataset.
  if (detail_ && detail_->Active()) detail_->CheckBrowseMode();
}

void TMasterDataLink::RecordChanged(TField* Field) {
  // Changes are ignored while the master is in dsSetKey. A null Field (a whole-record change)
  // always counts; a named field counts only if it is one of the master fields.
  if (!Active() || fields_.empty() || DataSource()->State() == dsSetKey) return;
  if (Field && std::find(fields_.begin(), fields_.end(), Field) == fields_.end()) return;
  if (OnMasterChange) OnMasterChange(this);
}
