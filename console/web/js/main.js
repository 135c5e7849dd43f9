// Dashboard frame: API calls, page fragments, tiles, dialogs, inactivity,
// support package and about box. Every value that comes from the console
// or the product tool is put into the page as text, never as HTML.
(function ($) {
  "use strict";

  var Zov = window.Zov = {
    pages: {},
    state: { role: "", userid: "", login: "", agentIds: [], agents: [], qcfs: [],
             qcfState: {}, sourceVersion: {}, sourceProblem: {} },
    inactivityMs: 300000
  };
  var left = false;
  var waiting = 0;
  // What the page knows about its session: when a call last succeeded, and
  // whether the console stopped answering meanwhile (a restart).
  var lastAnswer = 0;
  var consoleAway = false;
  // Every answer names the run of the console that gave it: a new run
  // means the console was restarted, seen or not between two calls.
  var consoleRun = "";
  var runChanged = false;
  var awayTimer = null;
  // Calls cut short because the page is being left are no network error.
  var unloading = false;
  window.addEventListener("pagehide", function () { unloading = true; });

  // Form encoding with blanks as %20 (never "+").
  Zov.encode = function (fields) {
    return $.map(fields || {}, function (value, name) {
      if (value === undefined || value === null)
        value = "";
      return name + "=" + encodeURIComponent(String(value));
    }).join("&");
  };

  function setWaiting(delta) {
    waiting += delta;
    $("#busy-mark").toggleClass("hidden", waiting <= 0);
    $("body").attr("aria-busy", waiting > 0 ? "true" : "false");
  }

  // Back to the sign-in page, which tells why (reason: "inactivity",
  // "elsewhere", "restart" or "ended").
  Zov.leave = function (reason) {
    if (left || unloading)
      return;
    left = true;
    if (Zov.tasks)
      Zov.tasks.stop();
    try {
      window.sessionStorage.setItem("zov.signin-reason", reason || "ended");
    } catch (e) {
      // no storage: the sign-in page says nothing
    }
    window.location.href = "/index.html";
  };

  // Why the console no longer knows this page's session, from what the page
  // saw: no answer yet (an old cookie), the console gone and back or
  // answering as another run (a restart), a long time without calls
  // (inactivity), or else the session was taken over by a sign-in elsewhere.
  Zov.sessionEndReason = function () {
    if (!lastAnswer)
      return "ended";
    if (consoleAway || runChanged)
      return "restart";
    if (Zov.inactive || Date.now() - lastAnswer > 60000)
      return "inactivity";
    return "elsewhere";
  };

  // Notes the run named by an answer's "X-zovserver-run" header (run, the
  // header's value, or null when the answer had none).
  Zov.noteRun = function (run) {
    if (!run)
      return;
    if (consoleRun && run !== consoleRun)
      runChanged = true;
    consoleRun = run;
  };

  function runOf(xhr) {
    return xhr && xhr.getResponseHeader ? xhr.getResponseHeader("X-zovserver-run") : null;
  }

  // The console does not answer: say so and ask again every 2 s; when it
  // answers again the session is checked by the next call.
  function consoleGone() {
    consoleAway = true;
    $("#console-away").removeClass("hidden");
    if (awayTimer)
      return;
    awayTimer = setInterval(function () {
      $.ajax({ url: "/api/get-version", method: "POST", dataType: "json", cache: false })
        .done(function (reply, status, xhr) {
          Zov.noteRun(runOf(xhr));
          clearInterval(awayTimer);
          awayTimer = null;
          $("#console-away").addClass("hidden");
          lastAnswer = Date.now();
        })
        .fail(function (xhr) {
          if (xhr.status === 307) {
            clearInterval(awayTimer);
            Zov.leave("restart");
          }
        });
    }, 2000);
  }

  // Calls that only read: one that got no answer at all (a connection the
  // console had just closed) is sent once more before it counts as failed.
  var rereadable = /^\/(app\/[a-z-]+\.html|api\/(get-task-updates|launch-updates|list-[a-z-]+|active-user|get-version))$/;

  function post(url, fields, dataType, quiet, retried) {
    var deferred = $.Deferred();
    if (!quiet)
      setWaiting(1);
    var request = null;
    // processData false: the body goes as encoded here (jQuery would turn
    // every %20 of a form body into "+").
    $.ajax({ url: url, method: "POST", data: Zov.encode(fields), dataType: dataType, processData: false,
             contentType: "application/x-www-form-urlencoded", cache: false,
             xhr: function () { request = new XMLHttpRequest(); return request; } })
      .done(function (reply) {
        Zov.noteRun(runOf(request));
        // A page asked for without a session is redirected to the login page.
        if (request && /\/index\.html$/.test(request.responseURL || "")) {
          Zov.leave(Zov.sessionEndReason());
          return;
        }
        lastAnswer = Date.now();
        deferred.resolve(reply);
      })
      .fail(function (xhr) {
        Zov.noteRun(runOf(xhr));
        if (xhr.status === 307) {
          Zov.leave(Zov.sessionEndReason());
          return;
        }
        if (xhr.status === 0 && !unloading && !retried && rereadable.test(url)) {
          post(url, fields, dataType, true, true).then(deferred.resolve);
          return;
        }
        if (xhr.status === 0 && !unloading) {
          consoleGone();
          deferred.resolve({ success: false, response: "The console does not answer", data: [], unreachable: true });
          return;
        }
        deferred.resolve({ success: false, response: "The console answered with status " + xhr.status + "; try again", data: [] });
      })
      .always(function () {
        if (!quiet)
          setWaiting(-1);
      });
    return deferred.promise();
  }

  // POST /api/ROUTE; resolves with the ApiReply (a failed call resolves with
  // a reply whose "success" is false).
  Zov.api = function (route, fields, quiet) {
    return post("/api/" + route, fields, "json", quiet).then(function (reply) {
      return reply && typeof reply === "object" ? reply :
        { success: false, response: "The console's answer could not be read", data: [] };
    });
  };

  Zov.run = function (command, fields, quiet) {
    return Zov.api("run/" + command, fields, quiet);
  };

  // The tool's record of a synchronous run ("data"[0]) or {}.
  Zov.record = function (reply) {
    return reply && Array.isArray(reply.data) && reply.data[0] && typeof reply.data[0] === "object" ?
      reply.data[0] : {};
  };
  Zov.toolJson = function (reply) {
    var json = Zov.record(reply).JSON;
    return json && typeof json === "object" ? json : null;
  };
  // The errors of an answer: the console's or agent's refusal, or the tool's.
  Zov.errorsOf = function (reply) {
    if (!reply || reply.success !== true)
      return [reply && reply.response ? String(reply.response) : "The operation failed"];
    var record = Zov.record(reply);
    if (Array.isArray(record.errors) && record.errors.length)
      return $.map(record.errors, function (e) { return String(e); });
    if (record.errorcode && Number(record.errorcode) !== 0) {
      // Without an error block the host passes on the last line the tool
      // wrote; it is shown first, the exit code after it.
      if (record.last_line && Number(record.errorcode) !== 20)
        return ["The tool ended with exit code " + record.errorcode + ".", String(record.last_line)];
      return [Zov.exitSentence(record.errorcode)];
    }
    return [];
  };

  // A tool that failed without writing anything of its own.
  Zov.exitSentence = function (code) {
    if (Number(code) === 20)
      return "The service account or its password was refused (exit code 20): check both and try again.";
    return "The tool ended with exit code " + code + " without an error message: " +
      "see the agent's log on that host for what it wrote.";
  };

  // Marks a button busy while a call waits.
  Zov.busy = function ($button, promise) {
    $button.prop("disabled", true).addClass("busy").attr("aria-busy", "true");
    promise.always(function () {
      $button.prop("disabled", false).removeClass("busy").removeAttr("aria-busy");
    });
    return promise;
  };

  Zov.text = function (tag, text, className) {
    var $e = $("<" + tag + ">").text(text === null || text === undefined ? "" : String(text));
    if (className)
      $e.addClass(className);
    return $e;
  };

  Zov.button = function (label, className) {
    return $("<button type=\"button\">").text(label).addClass(className || "");
  };

  Zov.message = function (kind, text) {
    return $("<div class=\"message\" role=\"alert\">").addClass(kind).text(text);
  };

  // A tool or console error in a box that names the host that answered
  // (options.agentid); with options.qcf_name set as well the box offers a
  // support package (options.package false leaves it out). The last of the
  // errors (the tool's last word) comes first.
  Zov.showErrors = function ($where, errors, options) {
    options = options || {};
    var $box = $("<div class=\"message error\" role=\"alert\">");
    var host = options.agentid !== undefined ? Zov.hostName(options.agentid) : "";
    $box.append(Zov.text("strong", host ? "The operation did not succeed on " + host + ":" :
                                          "The operation did not succeed:"));
    var list = errors.slice().reverse();
    $.each(list, function (i, e) { $box.append(Zov.text("pre", e, i ? "earlier" : "")); });
    if (options.agentid !== undefined && options.package !== false)
      $box.append($("<div class=\"actions\">").append(Zov.supportButton(options)));
    $where.empty().append($box);
    return $box;
  };

  // "host:port" of a stored agent, or "agent ID" while it is not known.
  Zov.hostName = function (agentId) {
    var a = Zov.agentById(agentId);
    return a ? a.host + ":" + a.port : "agent " + agentId;
  };

  // The in-page question before an action: options.title, text, facts
  // ([[label, value], ...]), ok (the button's label) and danger. Resolves
  // true for OK; false for Cancel, Esc or closing, after which the focus
  // goes back to options.opener (a button made busy while it asks).
  Zov.confirm = function (options) {
    var dialog = document.getElementById("confirm");
    var answer = $.Deferred();
    // The button to give the focus back to after Cancel: options.opener, or
    // what has the focus now.
    var opener = options.opener || document.activeElement;
    $("#confirm-title").text(options.title);
    $("#confirm-text").text(options.text);
    var $facts = $("#confirm-facts").empty();
    $.each(options.facts || [], function (_, f) { $facts.append(Zov.text("dt", f[0]), Zov.text("dd", f[1])); });
    $facts.toggleClass("hidden", !(options.facts || []).length);
    var $ok = $("#confirm-ok").text(options.ok || "OK").toggleClass("danger", !!options.danger);
    var settle = function (value) {
      $ok.off("click");
      $("#confirm-cancel").off("click");
      $(dialog).off("close");
      if (dialog.open)
        dialog.close();
      answer.resolve(value);
      if (!value)
        Zov.refocus(opener);
    };
    $ok.on("click", function () { settle(true); });
    $("#confirm-cancel").on("click", function () { settle(false); });
    $(dialog).on("close", function () { settle(false); });
    dialog.showModal();
    $("#confirm-cancel").trigger("focus");
    return answer.promise();
  };

  // Gives the focus back to element (the button that opened a question)
  // once the question has gone and the element can take it again (a busy
  // button is disabled for a moment), unless the focus went somewhere else
  // meanwhile.
  Zov.refocus = function (element, tries) {
    tries = tries || 0;
    if (!element || element === document.body)
      return;
    // A button drawn again meanwhile is found by its mark.
    var mark = element.getAttribute("data-focus");
    if (!document.contains(element))
      element = mark ? $("[data-focus]").filter(function () { return this.getAttribute("data-focus") === mark; }).get(0) : null;
    if (!element)
      return;
    setTimeout(function () {
      if (element.disabled && tries < 40) {
        Zov.refocus(element, tries + 1);
        return;
      }
      var active = document.activeElement;
      if (!active || active === document.body || active === document.documentElement ||
          $(active).closest("dialog:not([open])").length)
        element.focus();
    }, 25);
  };

  // The facts of a configuration for a question: its name and hosts.
  Zov.qcfFacts = function (qcf) {
    return [["Configuration", qcf.qcf_name], ["Source host", Zov.hostName(qcf.agent_id_1)],
            ["Standby host", Zov.hostName(qcf.agent_id_2)]];
  };

  // Support package for an agent (and QCF, process id): the button becomes
  // the download link once the tool has made the package.
  Zov.supportButton = function (fields) {
    var $b = Zov.button("Create Support Package", "secondary");
    $b.on("click", function () {
      Zov.busy($b, Zov.run("create-support-package", {
        agentid: fields.agentid, qcf_name: fields.qcf_name || "", pid: fields.pid || "" }))
        .then(function (reply) {
          var json = Zov.toolJson(reply);
          if (json && json.support_package) {
            $b.replaceWith(Zov.downloadLink(fields.agentid, json.support_package, "Download Support Package"));
          } else {
            $b.after(Zov.message("error", Zov.hostName(fields.agentid) + ": " +
                                 (Zov.errorsOf(reply).reverse().join(" ") || "No support package was made")));
          }
        });
    });
    return $b;
  };

  // A file of a host, through the console. The link fetches it first: the
  // host's refusal, or an empty answer for a file that is not there, is
  // shown beside the link instead of saving a file that holds nothing.
  Zov.downloadLink = function (agentid, file, label) {
    var href = "/api/run/get-file?agentid=" + encodeURIComponent(agentid) + "&filename=" + encodeURIComponent(file);
    var $a = $("<a class=\"button download\">").text(label).attr("href", href);
    $a.on("click", function (event) {
      event.preventDefault();
      $a.next(".download-note").remove();
      var note = function (text) { $a.after(Zov.message("error", text).addClass("download-note")); };
      var host = Zov.hostName(agentid);
      window.fetch(href, { credentials: "same-origin", cache: "no-store" }).then(function (reply) {
        Zov.noteRun(reply.headers.get("X-zovserver-run"));
        if (reply.status === 307) {
          Zov.leave(Zov.sessionEndReason());
          return null;
        }
        var disposition = reply.headers.get("Content-Disposition") || "";
        if (!/attachment/i.test(disposition)) {
          return reply.json().then(function (answer) {
            var said = String(answer && answer.response || "");
            note(/^file refused/.test(said) ?
              "The host " + host + " does not send this file: only regular files in its download folder are sent." :
              "The file could not be fetched from " + host + ": " + (said || "no answer"));
          }, function () { note("The file could not be fetched from " + host + "."); });
        }
        return reply.blob().then(function (blob) {
          if (!blob.size) {
            note("The host " + host + " sent an empty file: the file may no longer be there.");
            return;
          }
          var url = URL.createObjectURL(blob);
          var $save = $("<a>").attr({ href: url, download: String(file).replace(/^.*[\\/]/, "") }).addClass("hidden");
          $("body").append($save);
          $save.get(0).click();
          $save.remove();
          setTimeout(function () { URL.revokeObjectURL(url); }, 60000);
        });
      }, function () { note("The console does not answer; try again."); });
    });
    return $a;
  };

  // Offers values (texts, or [value, label] pairs) as choices of the text
  // field $input while keeping free entry: a list of its own, put at the
  // end of the field's parent. Without values the field offers none.
  Zov.suggest = function ($input, values) {
    var id = $input.attr("id") + "-choices";
    var $list = $(document.getElementById(id));
    if (!$list.length) {
      $list = $("<datalist>").attr("id", id);
      $input.parent().append($list);
    }
    $list.empty();
    var seen = {};
    $.each(values || [], function (_, v) {
      var value = String(Array.isArray(v) ? v[0] : v);
      if (value === "" || seen[value])
        return;
      seen[value] = true;
      var $option = $("<option>").val(value);
      if (Array.isArray(v) && v[1])
        $option.attr("label", String(v[1]));
      $list.append($option);
    });
    if ($list.children().length)
      $input.attr("list", id);
    else
      $input.removeAttr("list");
    return $list;
  };

  // Offers for $input (an archive destination) the tool's default for the
  // database db_name on the host agentid, which the tool gives when it
  // checks answers that leave the destination out, after the values of
  // also (the current one, say).
  Zov.offerArchiveDest = function ($input, agentid, dbName, also) {
    var values = $.map(also || [], function (v) { return v ? [[String(v), "Current destination"]] : null; });
    Zov.suggest($input, values);
    if (!dbName)
      return;
    var answers = { db_name: dbName, check_only: "Y" };
    Zov.run("setup-new", { agentid: agentid, detachable: "no", json: JSON.stringify(answers) }, true).then(function (reply) {
      var form = (Zov.toolJson(reply) || {}).form;
      if (form && form.archive_dest && $.contains(document, $input.get(0)) && $input.data("offered-for") === dbName)
        Zov.suggest($input, values.concat([[String(form.archive_dest), "The tool's default for " + dbName]]));
    });
    $input.data("offered-for", dbName);
  };

  // Check boxes of a multi-choice form field (a user's hosts, a host's
  // users); value() gives the checked ids, each followed by ",".
  Zov.checkBoxes = function ($where, items, options) {
    $where.empty();
    if (!items.length)
      $where.append(Zov.text("span", options.empty, "hint"));
    $.each(items, function (_, item) {
      var value = String(item.id), id = options.idPrefix + value;
      $where.append($("<label class=\"check\">").attr("for", id).append(
        $("<input type=\"checkbox\">").attr({ id: id, name: options.name }).val(value)
          .prop("checked", $.inArray(value, options.checked || []) >= 0),
        Zov.text("span", options.label(item))));
    });
  };
  Zov.checkedIds = function ($form, name) {
    return $form.find("input[name=" + name + "]:checked").map(function () { return this.value + ","; }).get().join("");
  };

  // The rows of a list that administrators manage (hosts, users): text
  // cells, then for an administrator the cells of extra(row) and Edit and
  // Delete (after a confirmation). options: what ("host"), name(row),
  // cells(row), key (the row attribute holding the id), empty, columns,
  // extra(row), edit(row), remove(row) (a promise of the reply),
  // removed(), refused(row, reply).
  Zov.fillList = function ($body, rows, options) {
    $body.empty();
    if (!rows.length)
      $body.append($("<tr>").append(Zov.text("td", options.empty).attr("colspan", String(options.columns))));
    $.each(rows, function (_, row) {
      var $row = $("<tr>").attr(options.key, String(row.id));
      $.each(options.cells(row), function (_, value) { $row.append(Zov.text("td", value)); });
      if (Zov.isAdmin()) {
        var name = options.name(row);
        var $edit = Zov.button("Edit", "secondary").attr("aria-label", "Edit " + options.what + " " + name);
        var $delete = Zov.button("Delete", "danger").attr("aria-label", "Delete " + options.what + " " + name);
        if (options.extra)
          $row.append(options.extra(row));
        $row.append($("<td>").append($("<div class=\"actions\">").append($edit, $delete)));
        $edit.on("click", function () { options.edit(row); });
        $delete.on("click", function () {
          Zov.confirm({ title: "Delete " + options.what, text: "Delete the " + options.what + " " + name + "?",
                        facts: options.facts ? options.facts(row) : [], ok: "Delete", danger: true })
            .then(function (sure) {
              if (!sure)
                return;
              Zov.busy($delete, options.remove(row)).then(function (reply) {
                if (reply.success === true)
                  options.removed();
                else
                  options.refused(row, reply);
              });
            });
        });
      }
      $body.append($row);
    });
    Zov.labelCells($body.closest("table"));
  };

  // Each cell carries its column's heading, which the phone layout shows
  // beside the value; a cell with a very long word may break it anywhere
  // rather than widen the table (other cells keep their words whole).
  Zov.labelCells = function ($table) {
    var heads = $table.find("thead th").map(function () { return $(this).text(); }).get();
    $table.find("tbody tr").each(function () {
      $(this).children("td").each(function (i) {
        var $cell = $(this);
        if (heads[i] && $cell.attr("colspan") === undefined)
          $cell.attr("data-label", heads[i]);
        $cell.toggleClass("long", /\S{24,}/.test($cell.text()));
      });
    });
    return $table;
  };

  // Dialog
  Zov.dialog = function (title, $content) {
    var dialog = document.getElementById("dialog");
    $("#dialog-title").text(title);
    $("#dialog-body").empty().append($content);
    if (!dialog.open)
      dialog.showModal();
    return $("#dialog-body");
  };
  Zov.closeDialog = function () {
    var dialog = document.getElementById("dialog");
    if (dialog.open)
      dialog.close();
  };

  // Roles and grants
  Zov.isAdmin = function () { return Zov.state.role === "admin"; };
  Zov.granted = function (agentId) {
    return Zov.isAdmin() || $.inArray(String(agentId), Zov.state.agentIds) >= 0;
  };
  Zov.mayUse = function (qcf) {
    return Zov.granted(qcf.agent_id_1) && Zov.granted(qcf.agent_id_2);
  };
  Zov.agentById = function (id) {
    var found = null;
    $.each(Zov.state.agents, function (_, a) { if (String(a.id) === String(id)) found = a; });
    return found;
  };
  Zov.list = function (reply) {
    return reply && reply.success === true && Array.isArray(reply.data) ?
      $.grep(reply.data, function (r) { return r && typeof r === "object"; }) : [];
  };

  // QCF states: "current" when its version equals the source host's product
  // version, "obsolete" when not, "unavailable" when the source host did
  // not answer (its answer kept in sourceProblem); undefined while not known.
  Zov.refreshQcfStates = function () {
    return $.when(Zov.api("list-agents-by-role", { role: "source" }), Zov.api("list-qcfs"))
      .then(function (sources, qcfs) {
        Zov.state.qcfs = Zov.list(qcfs);
        var calls = $.map(Zov.list(sources), function (agent) {
          return Zov.run("standby-version", { agentid: agent.id }, true).then(function (reply) {
            var json = Zov.toolJson(reply);
            var version = json && json.varnock_fullversion ? String(json.varnock_fullversion) : null;
            Zov.state.sourceVersion[agent.id] = version;
            Zov.state.sourceProblem[agent.id] = version === null ?
              (Zov.errorsOf(reply).reverse()[0] || "it gave no product version") : "";
            $.each(Zov.state.qcfs, function (_, q) {
              if (String(q.agent_id_1) !== String(agent.id))
                return;
              Zov.state.qcfState[q.id] = version === null ? "unavailable" :
                (version === String(q.version) ? "current" : "obsolete");
            });
          });
        });
        return $.when.apply($, calls);
      });
  };

  // QCFs that the action pages offer: up to date or not yet known, and usable;
  // with obsoleteToo also those whose only fault is the source's version.
  Zov.usableQcfs = function (obsoleteToo) {
    return $.grep(Zov.state.qcfs, function (q) {
      var s = Zov.state.qcfState[q.id];
      return Zov.mayUse(q) && (s === undefined || s === "current" || (obsoleteToo && s === "obsolete"));
    });
  };

  // Compares two product versions part by part as numbers ("8.0.9" is
  // older than "8.0.30"; a missing part counts as 0): <0, 0 or >0.
  Zov.compareVersions = function (a, b) {
    var pa = String(a || "").split(/[^0-9]+/).filter(Boolean), pb = String(b || "").split(/[^0-9]+/).filter(Boolean);
    for (var i = 0; i < Math.max(pa.length, pb.length); ++i) {
      var d = Number(pa[i] || 0) - Number(pb[i] || 0);
      if (d !== 0)
        return d;
    }
    return 0;
  };

  // Why a usable QCF is left out of the action pages (a sentence), or "".
  Zov.qcfProblem = function (q) {
    var s = Zov.state.qcfState[q.id];
    if (s === "unavailable")
      return "The configuration " + q.qcf_name + " cannot be used now: its source host " + Zov.hostName(q.agent_id_1) +
        " does not answer (" + Zov.state.sourceProblem[q.agent_id_1] + "). Start the agent on that host or " +
        "mend the network between it and the console, then open this page again.";
    if (s === "obsolete")
      return "The configuration " + q.qcf_name + " is obsolete: " + Zov.versionProblem(q) +
        " See Configurations for what to do.";
    return "";
  };

  // An obsolete QCF's versions, in a sentence.
  Zov.versionProblem = function (q) {
    var source = Zov.state.sourceVersion[q.agent_id_1];
    return "it was written by product version " + q.version + ", and its source host " + Zov.hostName(q.agent_id_1) +
      " runs version " + source + (Zov.compareVersions(source, q.version) < 0 ? ", an older one." : ".");
  };

  // What a host's answer to "get-host-info" says about it: "online",
  // "offline", or "" when the console does not let this user ask.
  Zov.hostAnswer = function (reply) {
    var info = Zov.list(reply)[0];
    if (reply.success === true && info && info.version)
      return "online";
    if (String(reply.response || "").indexOf("denied") >= 0)
      return "";
    return "offline";
  };

  // The dashboard's note of the user's hosts that do not answer.
  Zov.checkHosts = function () {
    var agents = $.grep(Zov.state.agents, function (a) { return Zov.granted(a.id); });
    var down = [];
    var calls = $.map(agents, function (a) {
      return Zov.run("get-host-info", { agentid: a.id }, true).then(function (reply) {
        if (Zov.hostAnswer(reply) === "offline")
          down.push(a);
      });
    });
    return $.when.apply($, calls).then(function () {
      var $note = $("#host-status").empty();
      down.sort(function (a, b) { return Number(a.id) - Number(b.id); });
      $.each(down, function (_, a) {
        $note.append(Zov.text("span", "The host " + a.host + " (" + a.host + ":" + a.port + ") is offline: " +
                                      "its agent does not answer the console. "));
      });
      if (down.length)
        $note.append(Zov.text("span", "Start the agent on that host or mend the network; Hosts shows which hosts answer."));
      $note.toggleClass("hidden", down.length === 0);
    });
  };

  // Fills a select with QCFs; the option value is the QCF id.
  Zov.fillQcfSelect = function ($select, qcfs) {
    $select.empty();
    $.each(qcfs, function (_, q) {
      var a1 = Zov.agentById(q.agent_id_1) || (q.agent1 || {});
      var a2 = Zov.agentById(q.agent_id_2) || (q.agent2 || {});
      $select.append($("<option>").val(String(q.id))
        .text(q.qcf_name + " (" + (a1.host || q.agent_id_1) + " \u2192 " + (a2.host || q.agent_id_2) + ")"));
    });
    return $select;
  };
  Zov.qcfById = function (id) {
    var found = null;
    $.each(Zov.state.qcfs, function (_, q) { if (String(q.id) === String(id)) found = q; });
    return found;
  };


  // A form for the tool's JSON: every plain member becomes a field ("Y"/"N"
  // a check box, a member with choices a select, a number a number field);
  // shown members are read-only; the result's value() is the JSON with the
  // page's changes.
  Zov.toolForm = function ($where, json, options) {
    options = options || {};
    var shown = options.shown || [], hidden = options.hidden || [], choices = options.choices || {};
    var labels = options.labels || {};
    var prefix = options.prefix || "tool";
    var fields = {};
    $where.empty();
    var $facts = $("<dl class=\"facts\">");
    $.each(json, function (key, value) {
      if ($.inArray(key, hidden) >= 0 || (value !== null && typeof value === "object"))
        return;
      var label = labels[key] || key.replace(/_/g, " ").replace(/^./, function (c) { return c.toUpperCase(); });
      if ($.inArray(key, shown) >= 0) {
        $facts.append(Zov.text("dt", label), Zov.text("dd", value));
        return;
      }
      var id = prefix + "-" + key;
      var $field;
      if (value === "Y" || value === "N") {
        $field = $("<input type=\"checkbox\">").attr("id", id).prop("checked", value === "Y");
        $where.append($("<label class=\"check\">").attr("for", id).append($field, Zov.text("span", label)));
        fields[key] = function () { return $field.prop("checked") ? "Y" : "N"; };
        return;
      }
      if (choices[key]) {
        $field = $("<select>").attr("id", id);
        $.each(choices[key], function (_, c) { $field.append(Zov.text("option", c).val(c)); });
        $field.val(String(value));
      } else {
        $field = $("<input>").attr("id", id).val(value === null ? "" : String(value));
        if (typeof value === "number")
          Zov.numbersOnly($field);
      }
      $where.append(Zov.text("label", label).attr("for", id), $field);
      fields[key] = function () {
        var v = $field.val();
        return typeof value === "number" && /^-?[0-9]+$/.test(v) ? Number(v) : v;
      };
    });
    if ($facts.children().length)
      $where.prepend($facts);
    return {
      value: function () {
        var out = $.extend(true, {}, json);
        $.each(fields, function (key, get) { out[key] = get(); });
        return out;
      }
    };
  };

  // The QCF chooser of the action pages: a labelled select of the usable
  // QCFs (with options.obsoleteToo also the obsolete ones); calls
  // changed(qcf) on each choice (and once at the start). A QCF that the user
  // may use but that is left out is named with the reason.
  Zov.qcfChooser = function ($page, changed, options) {
    options = options || {};
    var $select = $page.find("select.qcf-choice");
    return $.when(Zov.refreshTiles(), Zov.refreshQcfStates()).then(function () {
      var qcfs = Zov.usableQcfs(options.obsoleteToo);
      Zov.fillQcfSelect($select, qcfs);
      var $notes = $("<div class=\"qcf-notes\">");
      $.each(Zov.state.qcfs, function (_, q) {
        var problem = Zov.mayUse(q) && $.inArray(q, qcfs) < 0 ? Zov.qcfProblem(q) : "";
        if (problem)
          $notes.append(Zov.message("warning", problem).attr("data-qcf", q.qcf_name));
      });
      $select.after($notes);
      if (!qcfs.length) {
        $select.prop("disabled", true);
        if (!$notes.children().length)
          $notes.append(Zov.message("info", "There is no configuration that is up to date and that you may use."));
        return;
      }
      var current = null;
      var choose = function () {
        if ($select.val() === current)
          return;
        current = $select.val();
        $select.data("choice", ($select.data("choice") || 0) + 1);
        changed(Zov.qcfById(current));
      };
      $select.on("change", choose);
      choose();
    });
  };

  // A check for answers that may come late: true while the choice of the
  // page's configuration chooser is still the one made when it was taken.
  Zov.stillChosen = function ($page) {
    var $select = $page.find("select.qcf-choice");
    var taken = $select.data("choice");
    return function () { return $page.closest("body").length > 0 && $select.data("choice") === taken &&
                                $.contains(document, $select.get(0)); };
  };

  // The role of the QCF's standby database as the tool reports it
  // ("standby"; "primary" once it was activated), or "" when the tool does
  // not tell.
  Zov.standbyRole = function (qcf) {
    return Zov.run("status-database", { agentid: qcf.agent_id_1, qcf_name: qcf.qcf_name, detachable: "no" }, true)
      .then(function (reply) {
        var role = (Zov.toolJson(reply) || {}).db_role;
        return role ? String(role) : "";
      });
  };
  // Whether a role from standbyRole means that the QCF has no standby
  // database any more: after an activation it has none until one is
  // created again.
  Zov.standbyGone = function (role) { return role !== "" && role !== "standby"; };
  // The note for a QCF without a standby database: it points to Create
  // Standby Database.
  Zov.noStandbyNote = function (qcf, role) {
    var $go = Zov.button("Create Standby Database").on("click", function () { Zov.load("csd"); });
    return $("<div class=\"message warning no-standby\" role=\"alert\">").append(
      Zov.text("p", "The configuration " + qcf.qcf_name + " has no standby database any more: its standby " +
                    "database on " + Zov.hostName(qcf.agent_id_2) + " was activated and is now a " + role +
                    " database. Create a standby database for it again before anything else."),
      $("<div class=\"actions\">").append($go));
  };

  // Fields that take a whole number: anything else typed is dropped.
  Zov.numbersOnly = function ($fields) {
    $fields.attr({ inputmode: "numeric", pattern: "[0-9]*" }).on("input", function () {
      var clean = this.value.replace(/[^0-9]/g, "");
      if (clean !== this.value)
        this.value = clean;
    });
    return $fields;
  };

  // Tiles
  var updatesStarted = false;
  Zov.refreshTiles = function () {
    return $.when(Zov.api("list-agents"), Zov.api("list-qcfs")).then(function (agents, qcfs) {
      Zov.state.agents = Zov.list(agents);
      Zov.state.qcfs = Zov.list(qcfs);
      // A user works with the hosts linked to the account only.
      var hasAgents = $.grep(Zov.state.agents, function (a) { return Zov.granted(a.id); }).length > 0;
      var usable = $.grep(Zov.state.qcfs, Zov.mayUse).length > 0;
      $("#tile-configs").prop("disabled", !hasAgents);
      $("#tile-csd, #tile-databases, #tile-sync, #tile-switchover, #tile-failover")
        .prop("disabled", Zov.state.qcfs.length === 0 || !usable);
      $("#tile-metrics").prop("disabled", true);
      var hint = "";
      if (!hasAgents)
        hint = Zov.isAdmin() ? "No hosts yet: add the first one under Hosts." :
          "No host is linked to your account yet; an administrator can link one.";
      else if (!Zov.state.qcfs.length)
        hint = "No configuration yet: create or import one under Configurations.";
      else if (!usable)
        hint = "No configuration joins two hosts linked to your account; an administrator can link them.";
      $("#home-hint").text(hint).toggleClass("hidden", hint === "");
      if (hasAgents && !updatesStarted) {
        updatesStarted = true;
        Zov.tasks.start();
      }
    });
  };

  // Pages: fragments of /app loaded into the dashboard.
  Zov.fragment = function (name) {
    return post("/app/" + name + ".html", {}, "text");
  };
  Zov.load = function (page, options) {
    return Zov.fragment(page).then(function (html) {
      var $page = $("#page");
      $("#home-note").addClass("hidden").empty();
      $page.html(html).removeClass("hidden");
      $("#home").addClass("hidden");
      var $back = Zov.button("\u2190 Dashboard", "secondary back").on("click", Zov.home);
      $page.prepend($back);
      if (Zov.pages[page])
        Zov.pages[page]($page, options || {});
      var $focus = $page.find("h1").first().attr("tabindex", "-1");
      if ($focus.length)
        $focus.trigger("focus");
    });
  };

  Zov.home = function () {
    var away = !$("#page").hasClass("hidden");
    $("#page").addClass("hidden").empty();
    $("#home").removeClass("hidden");
    if (away)
      $("#home h1").trigger("focus");
    Zov.refreshTiles().then(Zov.checkHosts);
  };

  // Starts a detachable task and returns to the tiles; the task list then
  // watches for it.
  Zov.startTask = function (command, fields, $button, $errors) {
    var all = $.extend({}, fields, { detachable: "yes" });
    return Zov.busy($button, Zov.run(command, all)).then(function (reply) {
      var record = Zov.record(reply);
      if (reply.success === true && record.taskid !== undefined) {
        Zov.tasks.track(fields.agentid, record.taskid);
        Zov.home();
        // On a phone the task list is below the tiles: say where to look.
        $("#home-note").text("The task has started; its progress shows in the task list.").removeClass("hidden")
          .trigger("focus");
        return true;
      }
      Zov.showErrors($errors, Zov.errorsOf(reply), { agentid: fields.agentid, qcf_name: fields.qcf_name });
      return false;
    });
  };

  // Inactivity: no key and no click for inactivityMs stops the updates,
  // after which the console ends the session; a warning comes a minute
  // before (a fifth of the time when that is shorter).
  var inactivityTimer = null, warningTimer = null;
  function armInactivity() {
    if (inactivityTimer === "expired")
      return;
    clearTimeout(inactivityTimer);
    clearTimeout(warningTimer);
    $("#inactivity-warning").addClass("hidden");
    var ahead = Math.min(60000, Zov.inactivityMs / 5);
    warningTimer = setTimeout(function () {
      $("#inactivity-warning").text("You have not used this page for a while: in " + Math.round(ahead / 1000) +
        " seconds tasks are no longer updated and your session ends. Press a key or click to stay signed in.")
        .removeClass("hidden");
    }, Zov.inactivityMs - ahead);
    inactivityTimer = setTimeout(function () {
      inactivityTimer = "expired";
      Zov.inactive = true;
      Zov.tasks.stop();
      $("#inactivity-warning").addClass("hidden");
      $("#inactivity").removeClass("hidden");
    }, Zov.inactivityMs);
  }

  function about() {
    Zov.api("get-version").then(function (reply) {
      var v = Zov.list(reply)[0] || {};
      var $dl = $("<dl class=\"facts\">");
      $dl.append(Zov.text("dt", "Console version"), Zov.text("dd", v.version || "unknown"));
      $dl.append(Zov.text("dt", "Signed in as"), Zov.text("dd", Zov.state.login + " (" + Zov.state.role + ")"));
      Zov.dialog("About zov console", $dl);
    });
  }

  function supportPackage() {
    var $form = $("<form novalidate>");
    var $qcf = $("<select id=\"support-qcf\" required>");
    var $agent = $("<select id=\"support-agent\" required>");
    var $pid = Zov.numbersOnly($("<input id=\"support-pid\" autocomplete=\"off\">"));
    var $result = $("<div>");
    var $go = $("<button type=\"submit\">").text("Create Support Package");
    $form.append(Zov.text("label", "Configuration").attr("for", "support-qcf"), $qcf,
                 Zov.text("label", "Host").attr("for", "support-agent"), $agent,
                 Zov.text("label", "Process id (optional)").attr("for", "support-pid"), $pid,
                 $("<div class=\"actions\">").append($go), $result);
    function fillAgents() {
      var q = Zov.qcfById($qcf.val());
      $agent.empty();
      if (!q)
        return;
      $.each([q.agent_id_1, q.agent_id_2], function (_, id) {
        var a = Zov.agentById(id) || {};
        $agent.append($("<option>").val(String(id)).text((a.host || "agent " + id) + (a.port ? ":" + a.port : "")));
      });
    }
    Zov.api("list-qcfs").then(function (reply) {
      Zov.state.qcfs = Zov.list(reply);
      Zov.fillQcfSelect($qcf, $.grep(Zov.state.qcfs, Zov.mayUse));
      fillAgents();
      fillPids();
      if (!$qcf.children().length) {
        $result.empty().append(Zov.message("info", "There is no configuration to make a package for."));
        $form.find("select, input, button").prop("disabled", true);
      }
    });
    // The process ids the tool reported for tasks of the chosen
    // configuration on the chosen host, newest first.
    function fillPids() {
      var q = Zov.qcfById($qcf.val());
      var pids = [];
      $.each((Zov.tasks && Zov.tasks.list) || [], function (_, t) {
        var pid = t.JSON && typeof t.JSON === "object" ? t.JSON.pid : null;
        if (q && pid !== undefined && pid !== null && /^[0-9]+$/.test(String(pid)) &&
            String(t.agent_id) === String($agent.val()) && String(t.qcf) === String(q.qcf_name))
          pids.unshift([String(pid), Zov.tasks.typeOf(t).title + ", " + Zov.tasks.state(t).label]);
      });
      Zov.suggest($pid, pids);
    }
    $qcf.on("change", function () { fillAgents(); fillPids(); });
    $agent.on("change", fillPids);
    $form.on("submit", function (event) {
      event.preventDefault();
      var q = Zov.qcfById($qcf.val());
      if (!q)
        return;
      Zov.busy($go, Zov.run("create-support-package", {
        agentid: $agent.val(), qcf_name: q.qcf_name, pid: String($pid.val()).trim() }))
        .then(function (reply) {
          var json = Zov.toolJson(reply);
          $result.empty();
          if (json && json.support_package)
            $go.replaceWith(Zov.downloadLink($agent.val(), json.support_package, "Download Support Package"));
          else
            Zov.showErrors($result, Zov.errorsOf(reply).length ? Zov.errorsOf(reply) : ["No support package was made"],
                           { agentid: $agent.val(), package: false });
        });
    });
    Zov.dialog("Support package", $form);
  }

  Zov.start = function () {
    $("#tiles").on("click", ".tile", function () { Zov.load($(this).data("page")); });
    $("#dialog-close").on("click", Zov.closeDialog);
    $("#logout").on("click", function () {
      Zov.tasks.stop();
      Zov.busy($(this), post("/api/logout", {}, "text")).always(function () {
        window.location.href = "/index.html";
      });
    });
    $("#open-about").on("click", about);
    $("#open-support").on("click", supportPackage);
    $("#open-history").on("click", function () { Zov.tasks.history(); });
    $(document).on("keydown click", armInactivity);
    // The reload finds the session ended when the console has dropped it:
    // the sign-in page then says why, as after any other call.
    $("#inactivity-reload").on("click", function () {
      try {
        window.sessionStorage.setItem("zov.signin-reason", "inactivity");
      } catch (e) {
        // no storage: the sign-in page says nothing
      }
    });
    // A reason left by a reload that found the session still open is old.
    try {
      window.sessionStorage.removeItem("zov.signin-reason");
    } catch (e) {
      // no storage
    }

    Zov.api("active-user").then(function (reply) {
      var user = Zov.list(reply)[0];
      if (!user) {
        Zov.leave();
        return;
      }
      Zov.state.role = String(user.role || "");
      Zov.state.userid = String(user.id);
      Zov.state.login = String(user.login || "");
      Zov.state.agentIds = $.map(Array.isArray(user.agents) ? user.agents : [], String);
      $("#who").text(Zov.state.login + " (" + Zov.state.role + ")");
      $("body").toggleClass("admin", Zov.isAdmin());
      Zov.refreshTiles().then(Zov.checkHosts);
    });
    Zov.refreshQcfStates();
    armInactivity();
    Zov.api("get-version", {}, true).then(function (reply) {
      var v = Zov.list(reply)[0];
      if (v && v.version)
        $("#open-about").attr("title", "Console version " + v.version);
    });
  };

  $(function () { Zov.start(); });
})(jQuery);
