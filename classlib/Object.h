// The root of the class tree: every object that is handed around as "some object"
// (a thread's Sender, a list item, a session) descends from TObject, so it can be
// freed through a TObject pointer.
#pragma once

class TObject {
 public:
  TObject() = default;
  virtual ~TObject() = default;
};
