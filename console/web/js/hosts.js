// Hosts: the agent list with its online marks, adding, editing and
// deleting hosts (administrators only).
(function ($) {
  "use strict";
  var Zov = window.Zov;

  function stateMark(reply) {
    var answer = Zov.hostAnswer(reply);
    if (answer === "online")
      return Zov.text("span", "online", "state online").attr("title", "Agent version " + Zov.list(reply)[0].version);
    if (answer === "")
      return $();
    return Zov.text("span", "offline", "state offline");
  }

  Zov.pages.hosts = function ($page) {
    if (!Zov.isAdmin())
      $page.find(".admin-only").remove();
    $page.find("#add-host").on("click", function () { Zov.load("add-host"); });
    Zov.api("list-agents").then(function (reply) {
      Zov.state.agents = Zov.list(reply);
      // A user sees the hosts linked to the account.
      var shown = $.grep(Zov.state.agents, function (a) { return Zov.granted(a.id); });
      Zov.fillList($page.find("#hosts-table tbody"), shown, {
        what: "host", key: "data-agent-id", columns: 6,
        empty: Zov.isAdmin() ? "No hosts yet." : "No host is linked to your account yet; an administrator can link one.",
        name: function (agent) { return agent.host + ":" + agent.port; },
        cells: function (agent) { return [agent.id, agent.host, agent.port, agent.os]; },
        extra: function (agent) {
          var $state = $("<td class=\"host-state\">").append($("<span class=\"busy-mark\">"));
          Zov.run("get-host-info", { agentid: agent.id }, true).then(function (info) {
            $state.empty().append(stateMark(info));
          });
          return $state;
        },
        facts: function (agent) { return [["Host", agent.host + ":" + agent.port]]; },
        edit: function (agent) { Zov.load("edit-host", { agentid: agent.id }); },
        remove: function (agent) { return Zov.api("agent", { operation: "delete", agentid: agent.id }); },
        removed: function () { Zov.load("hosts"); },
        refused: function (agent, reply) {
          var inQcf = /used in one of QCFs/.test(String(reply.response || ""));
          $page.find("#hosts-message").empty().append(Zov.message("error",
            "The host " + agent.host + " was not deleted: " + (inQcf ?
              "it belongs to a configuration. Delete that configuration first (Configurations)." :
              String(reply.response || "the console refused it") + ".")));
        }
      });
    });
  };

  // Authorised users as check boxes; sent as "userids": each id and ",".
  function userBoxes($where, checked) {
    return Zov.api("list-users").then(function (reply) {
      Zov.checkBoxes($where, Zov.list(reply), {
        name: "userids", idPrefix: "host-user-", checked: checked, empty: "No users.",
        label: function (u) { return u.login + (u.role ? " (" + u.role + ")" : ""); }
      });
    });
  }

  function hostForm($page, agentid) {
    var $form = $page.find("#host-form");
    Zov.numbersOnly($form.find("#host-port"));
    var $host = $form.find("#host-host"), $port = $form.find("#host-port");
    var $pass = $form.find("#host-passphrase"), $os = $form.find("#host-os");
    var $osMessage = $form.find("#os-message"), $getOs = $form.find("#get-os");
    var storedPassphrase = "";
    // The last check of the host (Get Host OS): for which host, port and
    // passphrase, its promise, and whether the passphrase was refused.
    var check = null;

    function passphrase() { return $pass.val() || storedPassphrase; }
    function checkKey() { return [$host.val(), $port.val(), passphrase()].join("\n"); }

    // The answer replaces the message in place; the box never gets lower
    // meanwhile, so nothing below it moves under the pointer.
    function say(kind, text) {
      $osMessage.css("min-height", $osMessage.outerHeight() + "px");
      $osMessage.empty().append(Zov.message(kind, text));
    }

    function getOs() {
      if (!$host.val() || !$port.val())
        return $.Deferred().resolve().promise();
      $osMessage.children().addClass("stale");
      var current = { key: checkKey(), refused: false };
      check = current;
      current.promise = Zov.busy($getOs, Zov.run("get-host-info", { host: $host.val(), port: $port.val(), passphrase: passphrase() }))
        .then(function (reply) {
          if (check !== current)
            return;
          var info = Zov.list(reply)[0];
          var text;
          if (reply.success !== true) {
            current.refused = String(reply.response || "").indexOf("passphrase") >= 0;
            text = current.refused ? "The passphrase seems to be incorrect" : "Could not contact this host";
          } else if (!info || !info.os) {
            text = "This host doesn't seem to be answering";
          } else {
            $os.val(String(info.os));
            say("ok", "The host answers; its operating system is " + info.os + ".");
            return;
          }
          say("error", text);
        });
      return current.promise;
    }
    $getOs.on("click", getOs);
    $pass.on("blur", function () {
      if ($host.val() && $port.val() && $pass.val())
        getOs();
    });

    // Saving waits for a check of these very values that is still running;
    // a passphrase that the check refused is saved only when confirmed.
    function confirmedPassphrase() {
      if (!check || check.key !== checkKey())
        return $.Deferred().resolve(true).promise();
      var asked = check;
      return $.when(asked.promise).then(function () {
        if (!asked.refused)
          return true;
        return Zov.confirm({ title: "Save with this passphrase?",
          text: "The host answered that the passphrase seems to be incorrect. Save the host with it all the same?",
          facts: [["Host", $host.val() + ":" + $port.val()]], ok: "Save anyway",
          opener: $form.find("#save-host").get(0) });
      });
    }

    $form.on("submit", function (event) {
      event.preventDefault();
      var bad = false;
      $form.find(".field-error").remove();
      $.each([$host, $port], function (_, $f) {
        var ok = $f === $port ? /^[0-9]{1,5}$/.test($f.val()) : $f.val().trim() !== "";
        $f.toggleClass("bad", !ok).attr("aria-invalid", ok ? null : "true");
        if (!ok) {
          bad = true;
          $f.after(Zov.text("div", $f === $port ? "A port number is needed" : "A host is needed", "field-error"));
        }
      });
      if (!passphrase()) {
        bad = true;
        $pass.addClass("bad").after(Zov.text("div", "The agent's passphrase is needed", "field-error"));
      }
      if (bad)
        return;
      var fields = { operation: agentid ? "update" : "new", host: $host.val(), userids: Zov.checkedIds($form, "userids"),
                     passphrase: passphrase(), port: $port.val(), os: $os.val() };
      if (agentid)
        fields = $.extend({ operation: "update", agentid: agentid }, fields);
      var $save = $form.find("#save-host");
      Zov.busy($save, confirmedPassphrase().then(function (sure) {
        return sure ? Zov.api("agent", fields) : null;
      })).then(function (reply) {
        if (!reply)
          return;
        if (reply.success === true)
          Zov.load("hosts");
        else
          Zov.showErrors($form.find("#host-errors"), Zov.errorsOf(reply));
      });
    });

    return {
      fill: function (agent) {
        $host.val(agent.host);
        $port.val(String(agent.port));
        $os.val(String(agent.os || "linux"));
        storedPassphrase = agent.passphrase ? String(agent.passphrase) : "";
        $pass.attr("placeholder", "Unchanged").prop("required", false);
      }
    };
  }

  // Offers, for the host field, the hosts that the stored hosts' tools name
  // in their configurations but that are not stored yet: the ones a
  // configuration still waits for.
  function offerHosts($host) {
    Zov.api("list-agents", {}, true).then(function (reply) {
      var agents = Zov.list(reply);
      var stored = {};
      $.each(agents, function (_, a) { stored[String(a.host).toLowerCase()] = true; });
      var named = [];
      var asked = $.map(agents, function (a) {
        return Zov.run("show-qcfs", { agentid: a.id }, true).then(function (answer) {
          $.each((Zov.toolJson(answer) || {}).qcf_list || [], function (_, q) {
            $.each([q.source, q.destination], function (_, h) {
              if (h && !stored[String(h).toLowerCase()])
                named.push([String(h), "Named by the configuration " + q.qcf]);
            });
          });
        });
      });
      $.when.apply($, asked).then(function () {
        if ($.contains(document, $host.get(0)))
          Zov.suggest($host, named);
      });
    });
  }

  Zov.pages["add-host"] = function ($page) {
    hostForm($page, null);
    userBoxes($page.find("#host-users"), []);
    offerHosts($page.find("#host-host"));
  };

  Zov.pages["edit-host"] = function ($page, options) {
    var form = hostForm($page, options.agentid);
    Zov.api("agent", { operation: "show", agentid: options.agentid }).then(function (reply) {
      var agent = Zov.list(reply)[0];
      if (!agent) {
        Zov.showErrors($page.find("#host-errors"), Zov.errorsOf(reply));
        return;
      }
      form.fill(agent);
      userBoxes($page.find("#host-users"), $.map(Array.isArray(agent.users) ? agent.users : [], String));
    });
  };
})(jQuery);
