// Databases: per configuration the log gap report, sending and applying
// logs, the standby control file and datafiles, the standby database's
// state and the product's daemon.
(function ($) {
  "use strict";
  var Zov = window.Zov;

  // Loads the log gap report fragment into $where and fills it; resolves
  // with the report (or null after showing the error). An answer that comes
  // when current() is no longer true (another configuration was chosen
  // meanwhile) is not drawn and resolves null.
  Zov.gapReport = function ($where, qcf, current) {
    var fields = { agentid: qcf.agent_id_1, qcf_name: qcf.qcf_name, detachable: "no" };
    $where.empty().append($("<p class=\"hint\">").append(Zov.text("span", "Reading the log gap report..."),
                                                        $("<span class=\"busy-mark\">")));
    return $.when(Zov.fragment("log-gap-report"), Zov.run("log-gap-report", fields))
      .then(function (fragment, reply) {
        if (current && !current())
          return null;
        var report = (Zov.toolJson(reply) || {}).log_gap_report;
        var errors = Zov.errorsOf(reply);
        $where.empty();
        if (!report || errors.length) {
          Zov.showErrors($where, errors.length ? errors : ["The tool gave no report"], fields);
          return null;
        }
        $where.html(fragment);
        $where.find(".gap-facts").append(
          Zov.text("dt", "Database"), Zov.text("dd", report.db_name),
          Zov.text("dt", "Source"), Zov.text("dd", report.source),
          Zov.text("dt", "Standby"), Zov.text("dd", report.destination),
          Zov.text("dt", "Transfer log gap"), Zov.text("dd", report.transfer_log_gap),
          Zov.text("dt", "Archive log gap"), Zov.text("dd", report.archive_log_gap),
          Zov.text("dt", "Report time"), Zov.text("dd", report.report_time));
        var $body = $where.find(".gap-threads tbody");
        $.each(Array.isArray(report.threads) ? report.threads : [], function (_, t) {
          $body.append($("<tr>").append(Zov.text("td", t.thread), Zov.text("td", t.source_sequence),
            Zov.text("td", t.received_sequence), Zov.text("td", t.applied_sequence),
            Zov.text("td", t.transfer_log_gap), Zov.text("td", t.archive_log_gap)));
        });
        Zov.labelCells($where.find(".gap-threads"));
        return report;
      });
  };

  // Labels of the keys of the tool's answers shown on this page.
  var labels = {
    qcf: "Configuration", db_name: "Database", db_unique_name: "Database unique name", host: "Host",
    db_role: "Database role", db_status: "Database state", service: "Service", status: "State"
  };

  function facts(json) {
    var $dl = $("<dl class=\"facts\">");
    $.each(json || {}, function (k, v) {
      if (v !== null && typeof v === "object")
        v = JSON.stringify(v);
      $dl.append(Zov.text("dt", labels[k] || k.replace(/_/g, " ").replace(/^./, function (c) { return c.toUpperCase(); })),
                 Zov.text("dd", v));
    });
    return $dl;
  }

  // What the buttons that stop something or install a service do, for the
  // question asked before they run (the key is the command, and the daemon
  // action after a blank).
  var questions = {
    "stop-database": ["Stop the standby database", "Stop the standby database",
      "The standby database stops: it receives and applies no logs until it is started again."],
    "restart-database": ["Restart the standby database", "Restart the standby database",
      "The standby database stops and starts again; it applies no logs meanwhile."],
    "daemon-action stop": ["Stop the product daemon", "Stop daemon",
      "The product's daemon stops: logs are no longer sent on their own until it is started again."],
    "daemon-install-service": ["Install the service", "Install service",
      "The product's daemon is installed as a service that runs under the account given."],
    "daemon-uninstall-service": ["Uninstall the service", "Uninstall service",
      "The service of the product's daemon is stopped and removed."],
    "daemon-stop-service": ["Stop the service", "Stop service",
      "The service of the product's daemon stops: logs are no longer sent on their own until it is started again."]
  };

  // The sequences offered per thread, at most (the newest ones).
  var offeredSequences = 50;

  Zov.pages.databases = function ($page) {
    var $result = $page.find("#databases-result"), $actions = $page.find("#databases-actions");
    var $thread = $page.find("#db-thread"), $sequence = $page.find("#db-sequence"), $fileId = $page.find("#db-file-id");
    var qcf = null;
    // What the tool told of the chosen configuration: its gap report and its
    // database's datafile count (promises, asked for once per choice).
    var known = {};
    function base() { return { agentid: qcf.agent_id_1, qcf_name: qcf.qcf_name }; }
    Zov.numbersOnly($page.find("#db-thread, #db-sequence, #db-file-id"));

    // Choices for the log fields from a gap report: the threads, and the
    // sequences of each that the standby has not received yet.
    function offerLogs(report) {
      var threads = [], sequences = [];
      $.each(report && Array.isArray(report.threads) ? report.threads : [], function (_, t) {
        threads.push(String(t.thread));
        var from = Number(t.received_sequence) + 1, to = Number(t.source_sequence);
        if (!isFinite(from) || !isFinite(to))
          return;
        for (var n = Math.max(from, to - offeredSequences + 1); n <= to; ++n)
          sequences.push([String(n), "Thread " + t.thread + ": not received by the standby yet"]);
      });
      Zov.suggest($thread, threads);
      Zov.suggest($sequence, sequences);
    }

    // The chosen configuration's gap report, asked for quietly once.
    function report() {
      if (!known.report) {
        var fields = $.extend(base(), { detachable: "no" });
        known.report = Zov.run("log-gap-report", fields, true).then(function (reply) {
          return (Zov.toolJson(reply) || {}).log_gap_report || null;
        });
      }
      return known.report;
    }

    // The datafiles of the configuration's database, as the source host's
    // tool lists its databases: numbers 1 to the count.
    function offerFiles() {
      if (known.files)
        return;
      var current = Zov.stillChosen($page);
      var agentid = qcf.agent_id_1;
      known.files = report().then(function (r) {
        if (!r || !r.db_name)
          return;
        return Zov.run("setup-new", { agentid: agentid, detachable: "no", json: "{}" }, true).then(function (reply) {
          var count = 0;
          $.each((Zov.toolJson(reply) || {}).db_list || [], function (_, d) {
            if (String(d.db_name) === String(r.db_name))
              count = Number(d.datafiles) || 0;
          });
          var ids = [];
          for (var n = 1; n <= count; ++n)
            ids.push([String(n), "Datafile " + n + " of " + r.db_name]);
          if (current())
            Zov.suggest($fileId, ids);
        });
      });
    }

    $thread.add($sequence).on("focus", function () {
      if (!qcf || known.report)
        return;
      var current = Zov.stillChosen($page);
      report().then(function (r) { if (current()) offerLogs(r); });
    });
    $fileId.on("focus", function () { if (qcf) offerFiles(); });

    // Runs run() at once, or after a yes when the command is one that stops
    // or installs something.
    function allowed(key, run) {
      var q = questions[key];
      if (!q) {
        run();
        return;
      }
      Zov.confirm({ title: q[0], text: q[2] + " Go on?", ok: q[1], danger: /^(Stop|Uninstall)/.test(q[1]),
                    facts: Zov.qcfFacts(qcf).concat([["Runs on", Zov.hostName(qcf.agent_id_1)]]) })
        .then(function (sure) { if (sure) run(); });
    }

    Zov.qcfChooser($page, function (chosen) {
      qcf = chosen;
      known = {};
      offerLogs(null);
      Zov.suggest($fileId, []);
      $result.empty();
      $actions.removeClass("hidden");
      var agent = Zov.agentById(qcf.agent_id_1) || {};
      var windows = String(agent.os) === "windows";
      $page.find("#daemon-windows").toggleClass("hidden", !windows);
      $page.find("#daemon-linux").toggleClass("hidden", windows);
    });

    // The answer is shown above the buttons: bring it into view (on a phone
    // the button pressed may be a screen or two below it).
    function show() {
      var node = $result.get(0);
      if (node && node.scrollIntoView)
        node.scrollIntoView({ block: "nearest" });
    }

    function synchronous(command, extra, $button, title) {
      $result.empty();
      var fields = $.extend(base(), { detachable: "no" }, extra || {});
      var current = Zov.stillChosen($page);
      Zov.busy($button, Zov.run(command, fields)).then(function (reply) {
        if (!current())
          return;
        // A state the tool reports with an exit code of its own (a daemon
        // status query ends with 10 when the daemon is stopped) is a state,
        // not a failure: its answer is shown.
        var json = Zov.toolJson(reply);
        var toolErrors = Zov.record(reply).errors;
        var errors = json && reply.success === true && !(Array.isArray(toolErrors) && toolErrors.length) ?
          [] : Zov.errorsOf(reply);
        if (errors.length)
          Zov.showErrors($result, errors, base());
        else
          $result.append(Zov.text("h3", title), facts(json));
        show();
      });
    }

    function detachable(command, extra, $button) {
      $result.empty();
      Zov.startTask(command, $.extend(base(), extra || {}), $button, $result).then(function (started) {
        if (!started)
          show();
      });
    }

    function number($input, what) {
      var v = String($input.val()).trim();
      $input.next(".field-error").remove();
      if (/^[0-9]+$/.test(v)) {
        $input.removeClass("bad").removeAttr("aria-invalid");
        return v;
      }
      $input.addClass("bad").attr("aria-invalid", "true").after(Zov.text("div", what + " must be a number", "field-error"));
      $input.trigger("focus");
      return null;
    }

    $page.find("#db-gap").on("click", function () {
      var current = Zov.stillChosen($page);
      var asked = Zov.gapReport($result, qcf, current);
      asked.then(function (r) {
        if (current() && r) {
          known.report = $.Deferred().resolve(r).promise();
          offerLogs(r);
        }
      });
      Zov.busy($(this), asked).always(function () { if (current()) show(); });
    });
    $page.find("#db-send").on("click", function () { detachable("send-logs", {}, $(this)); });
    $page.find("#db-send-one").on("click", function () {
      var thread = number($page.find("#db-thread"), "The thread");
      var sequence = thread && number($page.find("#db-sequence"), "The sequence");
      if (thread && sequence)
        detachable("send-logs", { optional: "-r " + sequence + " -t " + thread }, $(this));
    });
    $page.find("#db-apply").on("click", function () { detachable("apply-logs", {}, $(this)); });
    $page.find("#db-control").on("click", function () { detachable("refresh-control", {}, $(this)); });
    $page.find("#db-datafile").on("click", function () {
      var id = number($page.find("#db-file-id"), "The datafile number");
      if (id)
        detachable("refresh-datafile", { optional: "-a file_id=" + id }, $(this));
    });
    $page.find("[data-db-action]").on("click", function () {
      var $b = $(this), action = $b.data("db-action");
      allowed(action + "-database", function () {
        synchronous(action + "-database", {}, $b, "Standby database: " + action);
      });
    });
    $page.find("[data-daemon]").on("click", function () {
      var $b = $(this), action = $b.data("daemon");
      allowed("daemon-action " + action, function () {
        synchronous("daemon-action", { optional: action }, $b, "Daemon");
      });
    });
    $page.find("[data-service]").on("click", function () {
      var $b = $(this), command = $b.data("service");
      allowed(command, function () {
        synchronous(command, { u: $page.find("#daemon-user").val(), p: $page.find("#daemon-password").val() },
                    $b, "Service");
      });
    });
  };
})(jQuery);
