/*
 * Turns the row a statement currently stands on into a Job or a Run, reading columns by position,
 * so any change to the order of a select list must be matched by the indexes here.
 */
#include "core/history_statements.h"

#include <exception>

#include "lib/json_text.h"

namespace tarvelo::history::sql {

Job read_job_row(const Stmt& s) {
  Job j;
  j.key = s.text(0);
  j.site = s.text(1);
  j.title = s.text(2);
  j.company = s.text(3);
  j.salary = s.text(4);
  j.city = s.text(5);
  j.url = s.text(6);
  j.description = s.text(7);
  j.keys.url_key = s.text(8);
  j.keys.fields_key = s.text(9);
  j.keys.text_key = s.text(10);
  j.first_seen = s.real(11);
  j.last_seen = s.real(12);
  j.decision = s.text(13);
  j.reason = s.text(14);
  j.decided_at = s.real(15);
  // NULL stays an empty optional, so a job without a score differs from one scored 0.
  j.score = s.opt_real(16);
  j.opener = s.text(17);
  j.send_state = s.text(18);
  j.send_state_at = s.real(19);
  // Counted by the subquery that closes the column list; jobs stores no such column.
  j.runs = s.integer(20);
  return j;
}

Run read_run_row(const Stmt& s) {
  Run r;
  r.id = s.integer(0);
  r.job_key = s.text(1);
  r.at = s.real(2);
  r.kind = s.text(3);
  r.input_digest = s.text(4);
  // Caught per row, so one unparsable result does not cost the run's other fields.
  try {
    r.result = json_text::parse(s.text(5));
  } catch (const std::exception&) {
    r.result = s.text(5);  // kept as text when it is not JSON (written by another program)
  }
  r.opener = s.text(6);
  r.decision = s.text(7);
  r.reason = s.text(8);
  r.score = s.opt_real(9);
  r.send_state = s.text(10);
  r.send_state_at = s.real(11);
  return r;
}

}  // namespace tarvelo::history::sql
