// Task updates: the poll of the console's task store, the task list and
// each task's output window, the task history, the watch that follows a
// newly started task, and the swap of a QCF's hosts after a switchover.
(function ($) {
  "use strict";
  var Zov = window.Zov;

  // Task types by the task's "cmd": the first matching rule wins.
  var rules = [
    [function (c) { return has(c, "qcf_list"); }, "qcf", "View/Import Configs"],
    [function (c, p) { return has(c, "csd") && (has(p, "commands to complete") || has(p, "To complete")); },
     "csd", "Creating Standby Database"],
    [function (c, p) { return has(c, "csd") && has(p, "Restoring"); }, "csd-restore", "Creating Standby Database: Restore"],
    [function (c, p) { return has(c, "csd") && has(p, "pre-flight"); }, "csd-backup", "Creating Standby Database: Backup"],
    [function (c) { return has(c, "csd"); }, "csd", "Creating Standby Database"],
    [function (c) { return has(c, "activate"); }, "activate", "Activating Standby"],
    [function (c) { return has(c, "sync"); }, "sync", "Synchronizing Standby"],
    [function (c) { return has(c, "-i"); }, "hosts", "Log Gap Report"],
    [function (c) { return has(c, "switchover"); }, "switchover", "Graceful Switchover"],
    [function (c) { return has(c, "create_standby_ctl"); }, "controlfile", "Recreating Standby Control File"],
    [function (c) { return has(c, "refresh_datafile"); }, "datafile", "Refreshing Datafile"],
    [function (c) { return has(c, "apply"); }, "applylogs", "Applying Logs"],
    [function (c) { return has(c, "-d"); }, "sendlogs", "Sending Logs"],
    [function () { return true; }, "hosts", "Generic Task"]
  ];
  function has(text, part) { return String(text || "").indexOf(part) >= 0; }

  function lines(list) { return Array.isArray(list) ? $.map(list, function (l) { return String(l); }) : []; }
  function progressText(task) { return lines(task.progress).join(""); }
  function isDoneLine(line) { return line.trim() === "done"; }
  function hasErrors(task) { return lines(task.errors).length > 0; }
  function json(task) { return task.JSON && typeof task.JSON === "object" ? task.JSON : {}; }
  function finished(task) { return task.finished !== undefined && task.finished !== null; }
  function exitCode(task) {
    return task.errorcode !== undefined && task.errorcode !== null ? Number(task.errorcode) : 0;
  }
  // The first line of the task's first error: the tool's own reason, or
  // what a tool that died without one wrote last (the host passes that on
  // as the error).
  function firstError(task) {
    var first = lines(task.errors)[0];
    return first === undefined ? "" : first.replace(/^\s+/, "").split("\n")[0].trim();
  }

  // What a task that failed without an error says about its end.
  function endSentence(task) {
    return exitCode(task) === -1 ? "This task was interrupted: the agent on its host stopped while it ran." :
                                   Zov.exitSentence(exitCode(task));
  }

  var T = Zov.tasks = {
    list: [],
    period: 4000,
    timer: null,
    inFlight: false,
    running: false,
    stopped: false,
    openTaskId: null,
    swapBusy: false,
    // The finished switchover whose hosts were checked last: each is
    // checked once, not on every poll while it stays the newest task.
    swapChecked: null
  };

  T.typeOf = function (task) {
    var cmd = String(task.cmd || "");
    var progress = progressText(task);
    for (var i = 0; i < rules.length; ++i) {
      if (rules[i][0](cmd, progress))
        return { type: rules[i][1], title: rules[i][2] };
    }
  };

  // A create-standby-database task that stopped at its stop point and that
  // no later create-standby-database task has followed.
  T.waitingForUser = function (task) {
    if (T.typeOf(task).type.indexOf("csd") !== 0 || hasErrors(task) || !finished(task) ||
        json(task).stop_point_yn !== "Y" || Number(json(task).done) === 1)
      return false;
    var followed = false;
    $.each(T.list, function (_, other) {
      if (other.id !== task.id && T.typeOf(other).type.indexOf("csd") === 0 &&
          String(other.started || "") >= String(task.finished))
        followed = true;
    });
    return !followed;
  };

  // The task's state at a glance, from the record's fields alone: running
  // while it has no end, failed when it ended with errors or an exit code,
  // waiting for the user at a stop point, finished otherwise.
  T.state = function (task) {
    if (!finished(task))
      return { key: "running", label: "Running" };
    if (exitCode(task) !== 0)
      return { key: "failed", label: "Failed, exit code " + exitCode(task) };
    if (hasErrors(task))
      return { key: "failed", label: "Failed" };
    if (T.waitingForUser(task))
      return { key: "waiting", label: "Waiting for you" };
    return { key: "finished", label: "Finished" };
  };

  T.status = function (task) {
    if (hasErrors(task))
      return { text: "This task has generated an error", kind: "error" };
    if (Number(json(task).done) === 1)
      return { text: "This task has completed successfully", kind: "done" };
    if (T.waitingForUser(task))
      return { text: "This task requires a user action", kind: "waiting" };
    var kind = finished(task) ? T.state(task).key : "";
    // A finished task no longer shows a step as if it were running.
    if (finished(task)) {
      if (kind === "failed")
        return { text: endSentence(task), kind: kind };
      return { text: json(task).stop_point_yn === "Y" ? "Stopped at its stop point; resumed by a later task" :
                                                         "This task has finished", kind: kind };
    }
    var progress = $.grep(lines(task.progress), function (l) { return !isDoneLine(l); });
    if (!progress.length)
      return { text: "Retrieving task progress, please wait...", kind: kind };
    return { text: progress[progress.length - 1].trim().substring(0, 50) + "...", kind: kind };
  };

  // What a failed task's line adds: the first line of its error, else
  // nothing (its status names the exit code then).
  T.detail = function (task) {
    if (!finished(task) || T.state(task).key !== "failed")
      return "";
    var first = firstError(task);
    return first.length > 90 ? first.substring(0, 90) + "..." : first;
  };

  function sortKey(task) { return String(finished(task) ? task.finished : (task.modified || "")); }

  T.merge = function (tasks) {
    $.each(tasks, function (_, task) {
      if (!task || typeof task !== "object")
        return;
      var at = -1;
      $.each(T.list, function (i, known) { if (String(known.id) === String(task.id)) at = i; });
      if (at >= 0)
        T.list[at] = task;
      else
        T.list.push(task);
    });
    T.list.sort(function (a, b) {
      var ka = sortKey(a), kb = sortKey(b);
      return ka < kb ? -1 : (ka > kb ? 1 : Number(a.id) - Number(b.id));
    });
  };

  function visible(task) { return Zov.granted(task.agent_id); }

  // Draws the task list, updating the lines in place: a line keeps its
  // button (and so the focus) from poll to poll; lines move only when the
  // order changed.
  T.draw = function () {
    var list = document.getElementById("task-list");
    var $list = $(list);
    var shown = $.grep(T.list, visible);
    $("#no-tasks").toggleClass("hidden", shown.length > 0);
    var atEnd = list.scrollTop + list.clientHeight >= list.scrollHeight - 4;
    var wanted = {};
    $.each(shown, function (_, task) { wanted[String(task.id)] = true; });
    $list.children("li").each(function () {
      if (!wanted[$(this).attr("data-task-id")])
        $(this).remove();
    });
    var focused = document.activeElement;
    $.each(shown, function (i, task) {
      var id = String(task.id);
      var $li = $list.children("li[data-task-id=\"" + id + "\"]");
      if (!$li.length) {
        var $button = $("<button type=\"button\" class=\"task\">").attr("data-task-id", id)
          .append(Zov.text("span", "", "task-title"), Zov.text("span", "", "task-state"),
                  Zov.text("span", "", "task-qcf"), Zov.text("span", "", "task-status"),
                  Zov.text("span", "", "task-detail"))
          .on("click", function () { T.showOutput(id); });
        $li = $("<li>").attr("data-task-id", id).append($button);
      }
      var type = T.typeOf(task), status = T.status(task), state = T.state(task);
      $li.attr({ "class": status.kind + " state-" + state.key, "data-type": type.type });
      var $b = $li.children("button");
      $b.children(".task-title").text(type.title);
      $b.children(".task-state").text(state.label);
      $b.children(".task-qcf").text(task.qcf ? "Configuration: " + task.qcf : "Host: " + (task.host || ""));
      $b.children(".task-status").text(status.text);
      var detail = T.detail(task);
      $b.children(".task-detail").text(detail).toggleClass("hidden", detail === "");
      if (list.children[i] !== $li.get(0)) {
        list.insertBefore($li.get(0), list.children[i] || null);
        if (focused && $.contains($li.get(0), focused))
          focused.focus();
      }
    });
    if (atEnd)
      list.scrollTop = list.scrollHeight;
    if (T.openTaskId !== null && document.getElementById("dialog").open)
      T.showOutput(T.openTaskId, true);
  };

  T.byId = function (id) {
    var found = null;
    $.each(T.list, function (_, t) { if (String(t.id) === String(id)) found = t; });
    return found;
  };

  // The output window of one task.
  T.showOutput = function (id, refresh) {
    var task = T.byId(id);
    if (!task)
      return;
    if (refresh && $("#dialog-body .output").attr("data-task-id") !== String(id))
      return;
    T.openTaskId = id;
    var type = T.typeOf(task);
    var $out = $("<pre class=\"output\" tabindex=\"0\">").attr("data-task-id", String(id));
    var $last = null, ticked = false;
    $.each(lines(task.progress), function (_, line) {
      if (isDoneLine(line)) {
        if ($last && !ticked)
          $last.append(Zov.text("span", " \u2714", "tick"));
        ticked = true;
        return;
      }
      $last = $("<span>").append(Zov.text("span", line.replace(/\n+$/, "")));
      ticked = false;
      $out.append($last, "\n");
    });
    var failed = finished(task) && T.state(task).key === "failed";
    // The step that was running when the task failed.
    if (failed && $last && !ticked)
      $last.append(Zov.text("span", " \u2718 failed here", "failed-step"));
    var errors = lines(task.errors);
    if (errors.length) {
      $out.append(Zov.text("span", "======== ERROR START ========\n" + errors[0].replace(/\n+$/, "") +
                           "\n========= ERROR END =========\n", "err"));
    }
    if (finished(task)) {
      $out.append(Zov.text("span", failed ? "THIS TASK TERMINATED WITH AN ERROR" : "THIS TASK HAS FINISHED", "end"));
      if (exitCode(task) !== 0)
        $out.append("\n", Zov.text("span", errors.length ? "Exit code " + exitCode(task) : endSentence(task), "end"));
    }
    var $body = $("<div>");
    var $facts = $("<dl class=\"facts\">");
    $facts.append(Zov.text("dt", "Host"), Zov.text("dd", task.host),
                  Zov.text("dt", "Configuration"), Zov.text("dd", task.qcf || "-"),
                  Zov.text("dt", "Started"), Zov.text("dd", task.started || "-"),
                  Zov.text("dt", "State"), Zov.text("dd", T.state(task).label).addClass("task-state state-" + T.state(task).key),
                  Zov.text("dt", "Status"), Zov.text("dd", T.status(task).text));
    $body.append($facts, $out);
    var $actions = $("<div class=\"actions\">");
    var j = json(task);
    if (j.pid !== undefined && j.pid !== null) {
      $actions.append(Zov.text("span", "Process PID: " + j.pid, "hint"),
                      Zov.supportButton({ agentid: task.agent_id, qcf_name: task.qcf || "", pid: j.pid }));
    }
    if (T.waitingForUser(task)) {
      var $resume = Zov.button("Resume Create Standby Database");
      $resume.on("click", function () {
        var resumed = $.extend({}, j, { start_option: "restart" });
        Zov.busy($resume, Zov.run("csd-new", { agentid: task.agent_id, qcf_name: task.qcf,
                                               detachable: "yes", json: JSON.stringify(resumed) }))
          .then(function (reply) {
            var record = Zov.record(reply);
            if (reply.success === true && record.taskid !== undefined) {
              Zov.closeDialog();
              T.track(task.agent_id, record.taskid);
            } else {
              Zov.showErrors($errors, Zov.errorsOf(reply), { agentid: task.agent_id, qcf_name: task.qcf });
            }
          });
      });
      $actions.append($resume);
    }
    var $errors = $("<div>");
    $body.append($actions, $errors);
    var scrolled = $("#dialog-body .output").get(0);
    var keep = refresh && scrolled ? scrolled.scrollTop : null;
    Zov.dialog(type.title, $body);
    var node = $out.get(0);
    node.scrollTop = keep !== null ? keep : node.scrollHeight;
  };

  function schedule(ms) {
    clearTimeout(T.timer);
    T.timer = null;
    if (T.stopped || !T.running)
      return;
    T.timer = setTimeout(T.poll, ms);
  }

  T.poll = function () {
    if (T.stopped || T.inFlight)
      return;
    T.inFlight = true;
    Zov.api("get-task-updates", { limit: 7 }, true).then(function (reply) {
      T.inFlight = false;
      var tasks = reply && Array.isArray(reply.data) ? reply.data : [];
      if (tasks.length) {
        var unfinished = $.grep(tasks, function (t) { return t && !finished(t); }).length > 0;
        T.period = unfinished ? 500 : 4000;
        T.merge(tasks);
        T.draw();
      }
      T.checkSwitchover();
      schedule(T.period);
    });
  };

  T.start = function () {
    if (T.running || T.stopped)
      return;
    T.running = true;
    Zov.api("launch-updates", {}, true).then(function (reply) {
      if (reply && Array.isArray(reply.data) && reply.data.length > 0) {
        T.poll();
        return;
      }
      T.running = false;
      // No answer at all: ask again once the console may be back.
      if (reply && reply.unreachable)
        setTimeout(T.start, 2000);
    });
  };

  T.stop = function () {
    T.stopped = true;
    clearTimeout(T.timer);
    T.timer = null;
  };

  // After a switchover the tool swaps the QCF's source and destination;
  // the console follows so that its first agent is the source again.
  T.checkSwitchover = function () {
    var newest = T.list[T.list.length - 1];
    if (!newest || T.swapBusy || !finished(newest) || T.typeOf(newest).type !== "switchover" || !newest.qcf)
      return;
    if (T.swapChecked !== null && String(T.swapChecked) === String(newest.id))
      return;
    T.swapChecked = newest.id;
    T.swapBusy = true;
    $.when(Zov.run("show-qcfs", { agentid: newest.agent_id }, true),
           Zov.api("list-qcfs", {}, true)).then(function (shown, qcfs) {
      var reported = null;
      var listed = (Zov.toolJson(shown) || {}).qcf_list;
      $.each(Array.isArray(listed) ? listed : [], function (_, q) {
        if (q && String(q.qcf) === String(newest.qcf)) reported = q;
      });
      var stored = null;
      $.each(Zov.list(qcfs), function (_, q) { if (String(q.qcf_name) === String(newest.qcf)) stored = q; });
      if (!reported || !stored || !stored.agent1 || !stored.agent2)
        return null;
      var low = function (v) { return String(v || "").toLowerCase(); };
      if (low(reported.source) === low(stored.agent1.host) && low(reported.destination) === low(stored.agent2.host))
        return null;
      if (low(reported.source) !== low(stored.agent2.host))
        return null;
      return Zov.api("qcf", { operation: "update", qcfid: stored.id, qcf_name: stored.qcf_name,
                              version: stored.version, agent_id_1: stored.agent_id_2,
                              agent_id_2: stored.agent_id_1 }, true);
    }).always(function () { T.swapBusy = false; });
  };

  // Follows a task started just now: faster polls, and a warning when it
  // never reaches the console's task list (the agent cannot push to it).
  T.track = function (agentId, taskId) {
    T.period = 500;
    $("#network-warning").addClass("hidden").empty();
    if (T.running && !T.inFlight)
      schedule(0);
    var checks = 0;
    var watch = setInterval(function () {
      var seen = false;
      $.each(T.list, function (_, t) {
        if (String(t.agent_task_id) === String(taskId) && String(t.agent_id) === String(agentId))
          seen = true;
      });
      if (seen) {
        clearInterval(watch);
        return;
      }
      if (++checks < 20)
        return;
      clearInterval(watch);
      Zov.api("agent", { operation: "show", agentid: agentId }).then(function (reply) {
        var agent = Zov.list(reply)[0] || {};
        var host = agent.host || ("agent " + agentId);
        // The agent sends the progress to the port this page came from.
        var port = window.location.port || (window.location.protocol === "https:" ? "443" : "80");
        $("#network-warning").removeClass("hidden").empty()
          .append(Zov.text("strong", "The task has started, but its progress does not reach the console. "),
                  document.createTextNode("Check that the host " + host + " can reach this console: the console's " +
                    "port " + port + " must be open to " + host + (agent.port ? ", and the agent's port " +
                    agent.port + " on " + host + " to the console." : ".")));
      });
    }, 250);
  };

  // The task history: every task, newest first.
  T.history = function () {
    Zov.api("get-task-updates", {}).then(function (reply) {
      var tasks = reply && Array.isArray(reply.data) ? $.grep(reply.data, function (t) {
        return t && typeof t === "object";
      }) : [];
      // The console sends a finished task to a session only once, so the
      // history is what this page has seen together with this answer.
      T.merge(tasks);
      T.draw();
      // Newest first by the time the table shows: running tasks (no end
      // yet) on top, then by their end.
      tasks = $.grep(T.list.slice(), visible);
      var shownTime = function (t) { return finished(t) ? String(t.finished) : "\uffff"; };
      tasks.sort(function (a, b) {
        var ka = shownTime(a), kb = shownTime(b);
        return ka > kb ? -1 : (ka < kb ? 1 : Number(b.id) - Number(a.id));
      });
      var $table = $("<table id=\"history-table\">");
      $table.append($("<thead>").append($("<tr>").append(
        Zov.text("th", "Ended"), Zov.text("th", "User"), Zov.text("th", "Configuration"),
        Zov.text("th", "Task"), Zov.text("th", "Status"))));
      var $rows = $("<tbody>");
      $.each(tasks, function (_, t) {
        var status;
        if (finished(t)) {
          status = Number(t.errorcode) !== 0 ? "This task finished with an error" : "This task has finished successfully";
          if (exitCode(t) !== 0)
            status += " (exit code " + exitCode(t) + ")" + (firstError(t) ? ": " + firstError(t) : "");
        } else {
          var progress = $.grep(lines(t.progress), function (l) { return !isDoneLine(l); });
          status = progress.length ? progress[progress.length - 1].trim() : "Task starting...";
        }
        $rows.append($("<tr>").append(Zov.text("td", finished(t) ? t.finished : "Running..."),
          Zov.text("td", t.username), Zov.text("td", t.qcf || "-"), Zov.text("td", T.typeOf(t).title),
          Zov.text("td", status)));
      });
      if (!tasks.length)
        $rows.append($("<tr>").append(Zov.text("td", "No tasks yet.").attr("colspan", "5")));
      T.openTaskId = null;
      Zov.dialog("Task history", $("<div class=\"table-wrap\" tabindex=\"0\" role=\"region\" aria-label=\"Tasks\">")
        .append(Zov.labelCells($table.append($rows))));
    });
  };
})(jQuery);
